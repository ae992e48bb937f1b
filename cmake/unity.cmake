# Unity batches that stay put. CMake's own batching numbers the sources in
# order, so one new file moves every later file into another batch: names
# that never met start to clash, and most of the target recompiles. Here a
# source's batch is its folder plus a bucket picked by a hash of its file
# name, so a new file joins one bucket of its own folder and leaves the
# other batches as they were. A folder gets one bucket per `batch` files.
# Sources marked SKIP_UNITY_BUILD_INCLUSION are compiled alone.
function(velmora_stable_unity target batch)
  # Test files wrap their names in this per-file id; it must exist in a
  # build of single files as well.
  set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID VELMORA_UNITY_ID)
  if(NOT VELMORA_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel "${source_dir}" "${dir}")
    string(MAKE_C_IDENTIFIER "d_${rel}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR count_${key} "${count_${key}} + 1")
  endforeach()
  foreach(src IN LISTS sources)
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    get_filename_component(name "${src}" NAME)
    file(RELATIVE_PATH rel "${source_dir}" "${dir}")
    string(MAKE_C_IDENTIFIER "d_${rel}" key)
    math(EXPR buckets "(${count_${key}} + ${batch} - 1) / ${batch}")
    string(SHA1 digest "${name}")
    string(SUBSTRING "${digest}" 0 6 head)
    math(EXPR bucket "0x${head} % ${buckets}")
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${key}_${bucket}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
