// ImageServiceServer: every image call is forwarded to the effective runtime unchanged.
#include "base/proto_text.h"
#include "inbound/chunks.h"
#include "inbound/errors.h"
#include "inbound/runtime.h"

namespace vozava::inbound {
namespace {

// Forwards one call; a remote failure becomes "transit request unsuccessful".
template <class Resp, class Call>
Result<Resp> Forward(const log::Entry& entry, Call&& call) {
  auto resp = call();
  if (!resp) return Fail(TransitError(entry, resp.error()));
  return resp;
}

}  // namespace

Result<runtime::v1::ListImagesResponse> ImageServiceServer::ListImages(
    const CallContext& ctx, const runtime::v1::ListImagesRequest& req) {
  auto entry =
      ServiceEntry().WithField("filter", MessageText(req.has_filter() ? &req.filter() : nullptr));
  return Forward<runtime::v1::ListImagesResponse>(entry,
                                                  [&] { return transit_.ListImages(ctx, req); });
}

Result<runtime::v1::ImageStatusResponse> ImageServiceServer::ImageStatus(
    const CallContext& ctx, const runtime::v1::ImageStatusRequest& req) {
  auto entry = ServiceEntry().WithField("image", req.image().image());
  return Forward<runtime::v1::ImageStatusResponse>(entry,
                                                   [&] { return transit_.ImageStatus(ctx, req); });
}

Result<runtime::v1::PullImageResponse> ImageServiceServer::PullImage(
    const CallContext& ctx, const runtime::v1::PullImageRequest& req) {
  auto entry = ServiceEntry().WithField("image", req.image().image());
  return Forward<runtime::v1::PullImageResponse>(entry,
                                                 [&] { return transit_.PullImage(ctx, req); });
}

Result<runtime::v1::RemoveImageResponse> ImageServiceServer::RemoveImage(
    const CallContext& ctx, const runtime::v1::RemoveImageRequest& req) {
  auto entry = ServiceEntry().WithField("image", req.image().image());
  return Forward<runtime::v1::RemoveImageResponse>(entry,
                                                   [&] { return transit_.RemoveImage(ctx, req); });
}

Result<runtime::v1::ImageFsInfoResponse> ImageServiceServer::ImageFsInfo(
    const CallContext& ctx, const runtime::v1::ImageFsInfoRequest& req) {
  return Forward<runtime::v1::ImageFsInfoResponse>(ServiceEntry(),
                                                   [&] { return transit_.ImageFsInfo(ctx, req); });
}

Result<void> ImageServiceServer::StreamImages(
    const CallContext& ctx, const runtime::v1::StreamImagesRequest& req,
    const ChunkSink<runtime::v1::StreamImagesResponse>& send) {
  auto entry =
      ServiceEntry().WithField("filter", MessageText(req.has_filter() ? &req.filter() : nullptr));
  return StreamOrFallback(
      entry, transit_streams_,
      [&](ImageStreamApi& streams) { return streams.StreamImages(ctx, req, send); },
      [&]() -> Result<void> {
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
