// vozava in front of a real containerd: version, image listing and image file system
// information pass through over v1 and v1alpha2.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "test/integration/daemon_fixture.h"
#include "test/support/containerd_fixture.h"
#include "test/support/test_runtime.h"

namespace vozava::testing {
namespace {

// Puts the daemon in front of the containerd that the base fixture provides. A test can then send
// a call through the daemon and the same call straight to containerd, and compare the two answers.
class SpineContainerdTest : public ContainerdTest {
 protected:
  void SetUp() override {
    ContainerdTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function, so without this
    // check the daemon would be started with no containerd behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = Daemon::Start({.remote_runtime = containerd().endpoint()});
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
  }

  std::unique_ptr<Daemon> daemon_;
};

// A template because the v1 and v1alpha2 stubs are different types. The messages are v1 for both,
// and the direct stubs always speak v1, so both rounds are held to the same reference.
template <class RuntimeStub, class ImageStub>
void ExpectPassThrough(RuntimeStub& rt, ImageStub& img,
                       runtime::v1::RuntimeService::Stub& direct_rt,
                       runtime::v1::ImageService::Stub& direct_img) {
  runtime::v1::VersionResponse version, direct_version;
  ASSERT_TRUE(rt.Version(KubeletContext().get(), {}, &version).ok());
  ASSERT_TRUE(direct_rt.Version(KubeletContext().get(), {}, &direct_version).ok());
  EXPECT_EQ(version.runtime_name(), "containerd+vozava");
  // Only the part up to the plus sign is known here: a direct answer of "1.7.0" requires one that
  // starts with "1.7.0+".
  EXPECT_TRUE(version.runtime_version().starts_with(direct_version.runtime_version() + "+"))
      << version.runtime_version();
  EXPECT_EQ(version.runtime_api_version(), direct_version.runtime_api_version());

  runtime::v1::ListImagesResponse images, direct_images;
  ASSERT_TRUE(img.ListImages(KubeletContext().get(), {}, &images).ok());
  ASSERT_TRUE(direct_img.ListImages(KubeletContext().get(), {}, &direct_images).ok());
  // containerd lists its images in no fixed order.
  google::protobuf::util::MessageDifferencer same_images;
  // Order is ignored for this field alone; lists inside an image, such as its tags, must still
  // match in order.
  same_images.TreatAsSet(runtime::v1::ListImagesResponse::descriptor()->FindFieldByName("images"));
  std::string diff;
  same_images.ReportDifferencesToString(&diff);
  EXPECT_TRUE(same_images.Compare(images, direct_images)) << diff;
  // Two empty lists would compare equal, so a known image has to be among them.
  bool found_app = false;
  for (const auto& image : images.images()) {
    for (const auto& tag : image.repo_tags()) found_app |= tag == Containerd::kAppImage;
  }
  EXPECT_TRUE(found_app);

  runtime::v1::ImageFsInfoResponse fs;
  ASSERT_TRUE(img.ImageFsInfo(KubeletContext().get(), {}, &fs).ok());
  EXPECT_GT(fs.image_filesystems_size(), 0);
}

TEST_F(SpineContainerdTest, VersionAndImageCallsPassThroughBothApiVersions) {
  auto channel = UnixChannel(containerd().endpoint());
  auto direct_rt = runtime::v1::RuntimeService::NewStub(channel);
  auto direct_img = runtime::v1::ImageService::NewStub(channel);
  {
    SCOPED_TRACE("v1");
    ExpectPassThrough(*daemon_->RuntimeV1(), *daemon_->ImageV1(), *direct_rt, *direct_img);
  }
  {
    SCOPED_TRACE("v1alpha2");
    ExpectPassThrough(*daemon_->RuntimeV1alpha2(), *daemon_->ImageV1alpha2(), *direct_rt,
                      *direct_img);
  }
}

}  // namespace
}  // namespace vozava::testing
