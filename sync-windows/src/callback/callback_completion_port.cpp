#include "callback/callback_completion_port.h"

#include "raw/cloud_filter_table.h"

namespace velmora::windows {

namespace {

// The only refusal status the layer sends.
constexpr win::NTSTATUS completion_refused = win::STATUS_CLOUD_FILE_UNSUCCESSFUL;

class WindowsCompletionPort final : public CallbackCompletionPort {
 public:
  bool execute_operation(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key,
                         const CallbackReply& reply) override {
    if (reply.tag == ReplyTag::nothing) return false;
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return true;
    win::CF_OPERATION_PARAMETERS params{};
    win::CF_OPERATION_TYPE type = win::CF_OPERATION_TYPE_ACK_DELETE;
    switch (reply.tag) {
      case ReplyTag::transfer_failed:
        // A completion_refused fetch is a transfer of the required range with the
        // failure status and no buffer.
        type = win::CF_OPERATION_TYPE_TRANSFER_DATA;
        params.ParamSize = win::CF_PARAM_SIZE_TRANSFER_DATA;
        params.TransferData.CompletionStatus = completion_refused;
        params.TransferData.Buffer = nullptr;
        params.TransferData.Offset = win::large_integer(reply.offset);
        params.TransferData.Length = win::large_integer(reply.length);
        break;
      case ReplyTag::dehydrate_refused:
      case ReplyTag::dehydrate_acknowledged:
        type = win::CF_OPERATION_TYPE_ACK_DEHYDRATE;
        params.ParamSize = win::CF_PARAM_SIZE_ACK_DEHYDRATE;
        params.AckDehydrate.CompletionStatus = reply.tag == ReplyTag::dehydrate_refused ? completion_refused : win::STATUS_SUCCESS;
        params.AckDehydrate.DehydratedFileIdentity = reply.identity.data();
        params.AckDehydrate.DehydratedFileIdentityLength = static_cast<win::DWORD>(reply.identity.size());
        break;
      case ReplyTag::delete_refused:
      case ReplyTag::delete_acknowledged:
        type = win::CF_OPERATION_TYPE_ACK_DELETE;
        params.ParamSize = win::CF_PARAM_SIZE_ACK_DELETE;
        params.AckDelete.CompletionStatus = reply.tag == ReplyTag::delete_refused ? completion_refused : win::STATUS_SUCCESS;
        break;
      case ReplyTag::rename_refused:
      case ReplyTag::rename_acknowledged:
        type = win::CF_OPERATION_TYPE_ACK_RENAME;
        params.ParamSize = win::CF_PARAM_SIZE_ACK_RENAME;
        params.AckRename.CompletionStatus = reply.tag == ReplyTag::rename_refused ? completion_refused : win::STATUS_SUCCESS;
        break;
      case ReplyTag::nothing:
        return false;
    }
    const auto info = operation_info(type, connection_key, transfer_key, request_key);
    return win::FAILED(table->CfExecute(&info, &params));
  }

  bool report_progress(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t total,
                       std::int64_t completed) override {
    if (total < 0 || completed < 0 || completed > total) return true;
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return true;
    win::CF_CONNECTION_KEY key{};
    key.Internal = connection_key;
    return win::FAILED(table->CfReportProviderProgress(key, win::large_integer(transfer_key),
                                                       win::large_integer(total), win::large_integer(completed)));
  }
};

}  // namespace

std::shared_ptr<CallbackCompletionPort> windows_callback_completion_port() {
  return std::make_shared<WindowsCompletionPort>();
}

}  // namespace velmora::windows
