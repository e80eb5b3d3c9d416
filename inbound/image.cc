// ImageServiceServer: every image call is forwarded to the effective runtime unchanged, in a
// synchronous and an asynchronous form with the same outcome.
#include "base/proto_text.h"
#include "inbound/chunks.h"
#include "inbound/errors.h"
#include "inbound/runtime.h"

namespace vozava::inbound {
namespace {

namespace v1 = runtime::v1;

// The forwarding macro below finds these helpers by name, as the method's name followed by Entry,
// so renaming one breaks the build. Without a filter the pointer is null, where filter() alone
// would give a default instance that looks like an empty filter.
log::Entry ListImagesEntry(const v1::ListImagesRequest& req) {
  return ServiceEntry().WithField("filter",
                                  MessageText(req.has_filter() ? &req.filter() : nullptr));
}
log::Entry ImageStatusEntry(const v1::ImageStatusRequest& req) {
  return ServiceEntry().WithField("image", req.image().image());
}
log::Entry PullImageEntry(const v1::PullImageRequest& req) {
  return ServiceEntry().WithField("image", req.image().image());
}
log::Entry RemoveImageEntry(const v1::RemoveImageRequest& req) {
  return ServiceEntry().WithField("image", req.image().image());
}
// The request adds no field, but the helper must exist because the macro names it.
log::Entry ImageFsInfoEntry(const v1::ImageFsInfoRequest&) {
  return ServiceEntry();
}

}  // namespace

// Defines both forms of one method. The log entry is made inside the lambda given to Transited, so
// only a failed call pays for it. The asynchronous form captures req by reference and reads it
// when the answer is a failure, so the caller must keep the request alive until done has run. done
// itself is moved into the callback.
#define VOZAVA_FORWARD_CRI_METHOD(M)                                                           \
  Result<v1::M##Response> ImageServiceServer::M(const CallContext& ctx,                        \
                                                const v1::M##Request& req) {                   \
    return Transited(transit_.M(ctx, req), [&] { return M##Entry(req); });                     \
  }                                                                                            \
  void ImageServiceServer::M##Async(const CallContext& ctx, const v1::M##Request& req,         \
                                    Done<v1::M##Response> done) {                              \
    transit_.M##Async(ctx, req, [&req, done = std::move(done)](Result<v1::M##Response> resp) { \
      done(Transited(std::move(resp), [&] { return M##Entry(req); }));                         \
    });                                                                                        \
  }
// The list macro applies the definition above to each method it names. A method added to the list
// needs its Entry helper here as well.
VOZAVA_CRI_IMAGE_METHODS(VOZAVA_FORWARD_CRI_METHOD)
#undef VOZAVA_FORWARD_CRI_METHOD

Result<void> ImageServiceServer::StreamImages(
    const CallContext& ctx, const runtime::v1::StreamImagesRequest& req,
    const ChunkSink<runtime::v1::StreamImagesResponse>& send) {
  // Built before the call, unlike in the forwarded methods, because both StreamOrFallback and the
  // fallback lambda use it.
  auto entry =
      ServiceEntry().WithField("filter", MessageText(req.has_filter() ? &req.filter() : nullptr));
  return StreamOrFallback(
      entry, transit_streams_,
      [&](ImageStreamApi& streams) { return streams.StreamImages(ctx, req, send); },
      [&]() -> Result<void> {
        // The fallback asks for the whole list in one call and then sends it in chunks. The filter
        // is copied only when set, since reading it through mutable_filter would mark it as
        // present and turn no filter into an empty one.
        runtime::v1::ListImagesRequest list;
        if (req.has_filter()) *list.mutable_filter() = req.filter();
        auto all = transit_.ListImages(ctx, list);
        if (!all) return Fail(TransitError(entry, all.error()));
        (void)SendInChunks(all->mutable_images(),
                           &runtime::v1::StreamImagesResponse::mutable_images, send);
        return {};
      });
}

}  // namespace vozava::inbound
