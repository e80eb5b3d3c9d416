/*
 * Builds one container list twice, through the typed field and by appending each element's
 * serialized bytes, and checks that both give the same wire bytes and log text.
 */
#include "base/encoded_elements.h"

#include <gtest/gtest.h>

#include "base/proto_text.h"
#include "runtime/v1/api.pb.h"

namespace vozava {
namespace {

namespace v1 = runtime::v1;

// Holds a single label because protobuf does not fix the order of map entries on the wire, and the
// test compares bytes.
v1::Container Item(const std::string& id, const std::string& pod) {
  v1::Container c;
  c.set_id(id);
  c.set_pod_sandbox_id(pod);
  c.set_state(v1::CONTAINER_RUNNING);
  c.mutable_metadata()->set_name("app");
  (*c.mutable_labels())["io.kubernetes.pod.name"] = "web";
  return c;
}

// A list built from encoded elements is, on the wire and in the log, the list built from
// messages.
TEST(EncodedElementsTest, ReadAsTheFieldByPeersAndInTheLog) {
  v1::ListContainersResponse typed;
  v1::ListContainersResponse spliced;
  for (const auto& [id, pod] : {std::pair{"c1", "p1"}, {"c2", "p1"}, {"c3", "p2"}}) {
    *typed.add_containers() = Item(id, pod);
    AppendEncodedElement(&spliced, v1::ListContainersResponse::kContainersFieldNumber,
                         Item(id, pod).SerializeAsString());
  }
  // The appended elements do not show in the typed field; they become readable there only after
  // serializing and parsing again, as below.
  EXPECT_EQ(spliced.containers_size(), 0);
  EXPECT_EQ(spliced.ByteSizeLong(), typed.ByteSizeLong());
  EXPECT_EQ(spliced.SerializeAsString(), typed.SerializeAsString());

  v1::ListContainersResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(spliced.SerializeAsString()));
  ASSERT_EQ(parsed.containers_size(), 3);
  EXPECT_EQ(parsed.containers(2).pod_sandbox_id(), "p2");

  EXPECT_EQ(MessageText(&spliced), MessageText(&typed));
  // Equal texts would also pass if both left the elements out.
  EXPECT_NE(MessageText(&spliced).find(R"(id: "c3")"), std::string::npos);

  v1::ListContainersResponse empty;
  EXPECT_EQ(MessageText(&empty), "");
}

}  // namespace
}  // namespace vozava
