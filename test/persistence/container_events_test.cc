// ContainerEventHub: every subscription gets the events published after it subscribed, in
// order; a subscriber that falls behind by its queue's limit is dropped while the others and
// the writer go on; closing ends every subscription.
#include "persistence/container_events.h"

#include <gtest/gtest.h>

namespace vozava::persistence {
namespace {

using Read = ContainerEventHub::Read;
constexpr auto kNoWait = std::chrono::milliseconds(0);

runtime::v1::ContainerEventResponse Event(const std::string& id) {
  runtime::v1::ContainerEventResponse e;
  e.set_container_id(id);
  return e;
}

TEST(ContainerEventHubTest, SlowSubscriberIsDroppedOthersGoOn) {
  ContainerEventHub hub(/*queue_limit=*/2);
  hub.Publish(Event("before"));  // nobody subscribed yet: nobody gets it
  auto slow = hub.Subscribe();
  auto quick = hub.Subscribe();
  EXPECT_EQ(hub.Subscribers(), 2u);

  runtime::v1::ContainerEventResponse got;
  for (const std::string id : {"a", "b", "c"}) {
    hub.Publish(Event(id));
    ASSERT_EQ(quick->Next(&got, kNoWait), Read::kEvent);
    EXPECT_EQ(got.container_id(), id);
  }
  // The slow one read nothing: its third event overflowed its queue of two.
  EXPECT_EQ(slow->Next(&got, kNoWait), Read::kDropped);
  EXPECT_EQ(slow->Next(&got, kNoWait), Read::kDropped);
  EXPECT_EQ(quick->Next(&got, kNoWait), Read::kTimeout);

  slow.reset();
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.Close();
  EXPECT_EQ(quick->Next(&got, kNoWait), Read::kClosed);
  EXPECT_EQ(hub.Subscribe()->Next(&got, kNoWait), Read::kClosed);
}

}  // namespace
}  // namespace vozava::persistence
