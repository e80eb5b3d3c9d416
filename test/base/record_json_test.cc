// Tests of the store-record JSON codec: exact file text of full records, reading hand-written
// and foreign records, zero values, escapes, numbers and malformed input.
#include "base/record_json.h"

#include "runtime/v1/api.pb.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vozava {
namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Pins the JSON form in which protobuf runtime records are stored, in both directions. FromText
// turns protobuf text into messages; these are encoded and compared byte for byte with literal
// JSON, which is then decoded and compared with the message again. Further tests feed
// hand-written, malformed, very deep and newer-format input and check the values or the error
// text. The last ones go through KeepUnknownMembers, which carries members of a previous record
// over into a newly encoded one.
template <class T>
T FromText(const std::string& text) {
  T msg;
  // ASSERT_TRUE would not compile here, since it returns without a value. A bad fixture is
  // therefore reported and the test goes on with whatever was parsed.
  EXPECT_TRUE(TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// Every top-level field of a fixture is set, so the expected text covers the whole message.
void ExpectAllTopLevelFieldsSet(const Message& msg) {
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Repeated and map fields have no presence bit, so their size is tested instead. A plain
    // proto3 scalar counts as present only when it is not zero, so fixtures must use non-zero
    // values: a state of SANDBOX_READY would be reported as left out.
    bool set = f->is_repeated() ? r->FieldSize(msg, f) > 0 : r->HasField(msg, f);
    EXPECT_TRUE(set) << "fixture leaves out " << f->name();
  }
}

// Labels and annotations are listed out of order on purpose, so the expected text shows that the
// encoder sorts them. The uids entry has container_id 0 and the gids entry 1, which shows the zero
// being left out of one and written in the other.
const char kPodText[] = R"pb(
  id: "a3jd7kq2mzx4bq5w"
  metadata {
    name: "web-0"
    uid: "6f1c9a2e-0d4b-4c2e-9a57-3f1e2d4c5b6a"
    namespace: "default"
    attempt: 2
  }
  state: SANDBOX_NOTREADY
  created_at: 1700000000123456789
  network {
    ip: "10.88.0.5"
    additional_ips { ip: "fd00::5" }
    additional_ips { ip: "10.89.0.5" }
  }
  linux {
    namespaces {
      options {
        network: NODE
        pid: CONTAINER
        ipc: TARGET
        target_id: "c0ffee"
        userns_options {
          mode: NODE
          uids { host_id: 100000 container_id: 0 length: 65536 }
          gids { host_id: 100000 container_id: 1 length: 65535 }
        }
      }
    }
  }
  labels { key: "io.kubernetes.pod.namespace" value: "default" }
  labels { key: "example.com/a<b&c" value: "x>y" }
  labels { key: "io.kubernetes.pod.name" value: "web-0" }
  labels { key: "app.kubernetes.io/name" value: "web" }
  annotations { key: "cri-vozava-update" value: "9d2c41b7e0aa" }
  annotations { key: "a=" value: "equals" }
  annotations { key: "a<" value: "less" }
  annotations { key: "a;" value: "semicolon" }
  runtime_handler: "runc"
)pb";

// Keys sort by their bytes before escaping: "a;" < "a<" < "a=".
const char kPodJson[] = R"json({
	"id": "a3jd7kq2mzx4bq5w",
	"metadata": {
		"name": "web-0",
		"uid": "6f1c9a2e-0d4b-4c2e-9a57-3f1e2d4c5b6a",
		"namespace": "default",
		"attempt": 2
	},
	"state": 1,
	"created_at": 1700000000123456789,
	"network": {
		"ip": "10.88.0.5",
		"additional_ips": [
			{
				"ip": "fd00::5"
			},
			{
				"ip": "10.89.0.5"
			}
		]
	},
	"linux": {
		"namespaces": {
			"options": {
				"network": 2,
				"pid": 1,
				"ipc": 3,
				"target_id": "c0ffee",
				"userns_options": {
					"mode": 2,
					"uids": [
						{
							"host_id": 100000,
							"length": 65536
						}
					],
					"gids": [
						{
							"host_id": 100000,
							"container_id": 1,
							"length": 65535
						}
					]
				}
			}
		}
	},
	"labels": {
		"app.kubernetes.io/name": "web",
		"example.com/a\u003cb\u0026c": "x\u003ey",
		"io.kubernetes.pod.name": "web-0",
		"io.kubernetes.pod.namespace": "default"
	},
	"annotations": {
		"a;": "semicolon",
		"a\u003c": "less",
		"a=": "equals",
		"cri-vozava-update": "9d2c41b7e0aa"
	},
	"runtime_handler": "runc"
})json";

// The timestamps end in 1, 2 and 3 and are far above 2^53, so passing them through a double would
// change them. The hugepage limit is the largest uint64 value, which a signed 64-bit number cannot
// hold, and oom_score_adj is negative. The octal bytes in the note are U+2028, U+2029 and an
// accented letter in UTF-8.
const char kContainerText[] = R"pb(
  id: "c7x2mq4pl3nb6z5a"
  metadata { name: "app" attempt: 3 }
  state: CONTAINER_EXITED
  created_at: 1700000000000000001
  started_at: 1700000001000000002
  finished_at: 1700000002000000003
  exit_code: 137
  image {
    image: "docker.io/library/nginx:1.25"
    annotations { key: "org.opencontainers.image.title" value: "nginx" }
    user_specified_image: "nginx:1.25"
    runtime_handler: "runc"
    image_ref: "sha256:4f1a"
  }
  image_ref: "docker.io/library/nginx@sha256:4f1a"
  reason: "Error"
  message: "exit status 137\n\"killed\"\tby <oom>"
  labels { key: "io.kubernetes.pod.name" value: "web-0" }
  labels { key: "io.kubernetes.container.name" value: "app" }
  annotations { key: "note" value: "a\342\200\250b\342\200\251c \303\251" }
  annotations { key: "io.kubernetes.container.hash" value: "1a2b3c4d" }
  mounts {
    container_path: "/data"
    host_path: "/var/lib/vozava/mounts/web-0/data"
    readonly: true
    selinux_relabel: true
    propagation: PROPAGATION_BIDIRECTIONAL
    uidMappings { host_id: 1000 container_id: 0 length: 1 }
    gidMappings { host_id: 1000 container_id: 1000 length: 1 }
    recursive_read_only: true
    image { image: "busybox:1.36" }
    image_sub_path: "bin"
    mount_options: "nosuid"
    mount_options: "nodev"
  }
  mounts { container_path: "/etc/hosts" host_path: "/var/lib/vozava/mounts/web-0/etc-hosts" }
  log_path: "app/3.log"
  resources {
    linux {
      cpu_period: 100000
      cpu_quota: 50000
      cpu_shares: 512
      memory_limit_in_bytes: 268435456
      oom_score_adj: -997
      cpuset_cpus: "0-1"
      cpuset_mems: "0"
      hugepage_limits { page_size: "2MB" limit: 18446744073709551615 }
      unified { key: "memory.high" value: "200M" }
      memory_swap_limit_in_bytes: 536870912
    }
    windows {
      cpu_shares: 10
      cpu_count: 2
      cpu_maximum: 5000
      memory_limit_in_bytes: 1073741824
      rootfs_size_in_bytes: 2147483648
      affinity_cpus { cpu_mask: 3 cpu_group: 1 }
    }
  }
  image_id: "sha256:4f1a"
  user { linux { uid: 1000 gid: 1000 supplemental_groups: 4 supplemental_groups: 27 } }
  stop_signal: SIGNAL_SIGTERM
)pb";

// Enums are written as numbers, so the stop signal appears as 23. Keys follow the field names in
// the message definition, which is why uidMappings is not in snake case. The second mount shows
// that unset fields of a list element leave no trace. pod_sandbox_id is not a field of the
// message: it comes from the extra list and follows the message's own members.
const char kContainerJson[] = R"json({
	"id": "c7x2mq4pl3nb6z5a",
	"metadata": {
		"name": "app",
		"attempt": 3
	},
	"state": 2,
	"created_at": 1700000000000000001,
	"started_at": 1700000001000000002,
	"finished_at": 1700000002000000003,
	"exit_code": 137,
	"image": {
		"image": "docker.io/library/nginx:1.25",
		"annotations": {
			"org.opencontainers.image.title": "nginx"
		},
		"user_specified_image": "nginx:1.25",
		"runtime_handler": "runc",
		"image_ref": "sha256:4f1a"
	},
	"image_ref": "docker.io/library/nginx@sha256:4f1a",
	"reason": "Error",
	"message": "exit status 137\n\"killed\"\tby \u003coom\u003e",
	"labels": {
		"io.kubernetes.container.name": "app",
		"io.kubernetes.pod.name": "web-0"
	},
	"annotations": {
		"io.kubernetes.container.hash": "1a2b3c4d",
		"note": "a\u2028b\u2029c é"
	},
	"mounts": [
		{
			"container_path": "/data",
			"host_path": "/var/lib/vozava/mounts/web-0/data",
			"readonly": true,
			"selinux_relabel": true,
			"propagation": 2,
			"uidMappings": [
				{
					"host_id": 1000,
					"length": 1
				}
			],
			"gidMappings": [
				{
					"host_id": 1000,
					"container_id": 1000,
					"length": 1
				}
			],
			"recursive_read_only": true,
			"image": {
				"image": "busybox:1.36"
			},
			"image_sub_path": "bin",
			"mount_options": [
				"nosuid",
				"nodev"
			]
		},
		{
			"container_path": "/etc/hosts",
			"host_path": "/var/lib/vozava/mounts/web-0/etc-hosts"
		}
	],
	"log_path": "app/3.log",
	"resources": {
		"linux": {
			"cpu_period": 100000,
			"cpu_quota": 50000,
			"cpu_shares": 512,
			"memory_limit_in_bytes": 268435456,
			"oom_score_adj": -997,
			"cpuset_cpus": "0-1",
			"cpuset_mems": "0",
			"hugepage_limits": [
				{
					"page_size": "2MB",
					"limit": 18446744073709551615
				}
			],
			"unified": {
				"memory.high": "200M"
			},
			"memory_swap_limit_in_bytes": 536870912
		},
		"windows": {
			"cpu_shares": 10,
			"cpu_count": 2,
			"cpu_maximum": 5000,
			"memory_limit_in_bytes": 1073741824,
			"rootfs_size_in_bytes": 2147483648,
			"affinity_cpus": [
				{
					"cpu_mask": 3,
					"cpu_group": 1
				}
			]
		}
	},
	"image_id": "sha256:4f1a",
	"user": {
		"linux": {
			"uid": 1000,
			"gid": 1000,
			"supplemental_groups": [
				4,
				27
			]
		}
	},
	"stop_signal": 23,
	"pod_sandbox_id": "a3jd7kq2mzx4bq5w"
})json";

TEST(RecordJson, PodRecordIsWrittenExactlyAndReadsBack) {
  auto pod = FromText<runtime::v1::PodSandboxStatus>(kPodText);
  ExpectAllTopLevelFieldsSet(pod);
  // Comparing whole strings pins the tabs, the member order and the left-out zeros, which a
  // comparison of parsed JSON would let through.
  EXPECT_EQ(EncodeRecord(pod), kPodJson);

  runtime::v1::PodSandboxStatus back;
  ASSERT_TRUE(DecodeRecord(kPodJson, &back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(pod, back)) << back.DebugString();

  // A pod record read as the list item type takes the keys the two messages share.
  runtime::v1::PodSandbox item;
  ASSERT_TRUE(DecodeRecord(kPodJson, &item).has_value());
  // The network and linux keys of the pod record have no place in this message and are skipped as
  // unknown, so the decode succeeds and the expected item lacks them.
  auto want = FromText<runtime::v1::PodSandbox>(R"pb(
    id: "a3jd7kq2mzx4bq5w"
    state: SANDBOX_NOTREADY
    created_at: 1700000000123456789
    runtime_handler: "runc"
  )pb");
  *want.mutable_metadata() = pod.metadata();
  *want.mutable_labels() = pod.labels();
  *want.mutable_annotations() = pod.annotations();
  EXPECT_TRUE(MessageDifferencer::Equals(want, item)) << item.DebugString();
}

TEST(RecordJson, ContainerRecordWithPodSandboxIdIsWrittenExactlyAndReadsBack) {
  auto container = FromText<runtime::v1::ContainerStatus>(kContainerText);
  ExpectAllTopLevelFieldsSet(container);
  std::string text = EncodeRecord(container, {{"pod_sandbox_id", "a3jd7kq2mzx4bq5w"}});
  EXPECT_EQ(text, kContainerJson);

  runtime::v1::ContainerStatus back;
  // The caller names the extra keys to look for and receives their values in the same entries.
  // Starting from "stale" shows that decoding overwrites what was there.
  std::vector<ExtraField> extra = {{"pod_sandbox_id", "stale"}};
  ASSERT_TRUE(DecodeRecord(text, &back, &extra).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(container, back)) << back.DebugString();
  EXPECT_EQ(extra[0].value, "a3jd7kq2mzx4bq5w");
  EXPECT_EQ(DecodeStringKey(text, "pod_sandbox_id"), "a3jd7kq2mzx4bq5w");

  // Read as the plain message, the extra key is one more unknown key.
  ASSERT_TRUE(DecodeRecord(text, &back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(container, back));

  // An empty extra value is left out, and reads back empty.
  runtime::v1::ContainerStatus small;
  small.set_id("c1");
  text = EncodeRecord(small, {{"pod_sandbox_id", ""}});
  EXPECT_EQ(text, "{\n\t\"id\": \"c1\"\n}");
  // extra still holds the id from the first decode here, so the empty result shows that a missing
  // key resets its entry instead of leaving the old value.
  ASSERT_TRUE(DecodeRecord(text, &back, &extra).has_value());
  EXPECT_EQ(extra[0].value, "");
}

TEST(RecordJson, ZeroValuesAreLeftOutButPresentEmptyMessagesAreWritten) {
  struct Case {
    const char* what;
    std::string pod_text;
    std::string json;
  };
  // A zero scalar is dropped, but a sub-message that is present is written even when nothing in it
  // is set, because presence itself is information. List elements and map entries are written too:
  // dropping an empty one would change the length of the list or lose the key. Reading each text
  // back must restore the same presence.
  const Case cases[] = {
      {"empty record", "", "{}"},
      {"ready state and zero numbers", R"pb(id: "p" state: SANDBOX_READY created_at: 0)pb",
       "{\n\t\"id\": \"p\"\n}"},
      {"present empty sub-message", R"pb(metadata {})pb", "{\n\t\"metadata\": {}\n}"},
      {"zeros inside a sub-message", R"pb(metadata { name: "" attempt: 0 })pb",
       "{\n\t\"metadata\": {}\n}"},
      {"empty element of a list", R"pb(network { additional_ips {} })pb",
       "{\n\t\"network\": {\n\t\t\"additional_ips\": [\n\t\t\t{}\n\t\t]\n\t}\n}"},
      {"empty map value", R"pb(labels { key: "k" value: "" })pb",
       "{\n\t\"labels\": {\n\t\t\"k\": \"\"\n\t}\n}"},
  };
  for (const Case& c : cases) {
    auto pod = FromText<runtime::v1::PodSandboxStatus>(c.pod_text);
    EXPECT_EQ(EncodeRecord(pod), c.json) << c.what;
    runtime::v1::PodSandboxStatus back;
    ASSERT_TRUE(DecodeRecord(c.json, &back).has_value()) << c.what;
    EXPECT_TRUE(MessageDifferencer::Equals(pod, back)) << c.what;
  }
}

TEST(RecordJson, StringsAreEscapedAsGoDoes) {
  struct Case {
    std::string raw;
    std::string quoted;
    bool round_trips;
  };
  const Case cases[] = {
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")", true},
      {"a\nb\rc\td", R"("a\nb\rc\td")", true},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\b\f\u001f")", true},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")", true},
      {"\x7f ~ / é 😀 \xef\xbf\xbd", "\"\x7f ~ / é 😀 \xef\xbf\xbd\"", true},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\"", true},
      // Invalid UTF-8: each byte that starts no valid sequence becomes \ufffd.
      {"a\xffz", R"("a\ufffdz")", false},
      {"\xe2\x82", R"("\ufffd\ufffd")", false},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", false},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", false},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    runtime::v1::PodSandboxStatus pod;
    pod.set_id(c.raw);
    (*pod.mutable_labels())[c.raw] = "v";
    std::string json = EncodeRecord(pod);
    // The raw string serves as a value and as a label key, so both places must escape it alike.
    EXPECT_EQ(json, "{\n\t\"id\": " + c.quoted + ",\n\t\"labels\": {\n\t\t" + c.quoted +
                        ": \"v\"\n\t}\n}")
        << c.quoted;
    // Replacement loses the original byte: "a\xffz" would read back with U+FFFD in the middle.
    // Those rows therefore stop after the check of the written text.
    if (!c.round_trips) continue;
    runtime::v1::PodSandboxStatus back;
    ASSERT_TRUE(DecodeRecord(json, &back).has_value()) << c.quoted;
    EXPECT_EQ(back.id(), c.raw);
    EXPECT_EQ(back.labels().count(c.raw), 1u) << c.quoted;
  }
}

TEST(RecordJson, FloatsAndBytesAreWrittenAsGoDoes) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // The plain form ends between 1e20 and 1e21 at the top and between 1e-6 and 1e-7 at the bottom.
  // The rows near the largest and smallest double check that the shortest digits still identify
  // the value.
  const FloatCase floats[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const FloatCase& c : floats) {
    runtime::v1::PsiData psi;
    psi.set_avg10(c.value);
    std::string json = EncodeRecord(psi);
    EXPECT_EQ(json, std::string("{\n\t\"Avg10\": ") + c.text + "\n}");
    runtime::v1::PsiData back;
    ASSERT_TRUE(DecodeRecord(json, &back).has_value()) << json;
    // Exact equality is right for these doubles, because the written digits must read back to the
    // very same value, not to a near one.
    EXPECT_EQ(back.avg10(), c.value) << json;
  }
  runtime::v1::PsiData negative_zero;
  negative_zero.set_avg60(-0.0);
  // Negative zero compares equal to zero, so it counts as a zero value and is left out; its sign
  // does not survive.
  EXPECT_EQ(EncodeRecord(negative_zero), "{}");

  struct BytesCase {
    std::string data;
    const char* text;
  };
  // One, two and three bytes cover the three padding cases: two, one and no equals signs. The last
  // row has five bytes, a full group of three and a rest of two, and includes a newline, a NUL and
  // a byte that is no valid UTF-8.
  const BytesCase bytes[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("hi\n\0\xff", 5), "aGkKAP8="},
  };
  for (const BytesCase& c : bytes) {
    runtime::v1::ExecSyncResponse resp;
    resp.set_stdout(c.data);
    std::string json = EncodeRecord(resp);
    EXPECT_EQ(json, std::string("{\n\t\"stdout\": \"") + c.text + "\"\n}");
    runtime::v1::ExecSyncResponse back;
    ASSERT_TRUE(DecodeRecord(json, &back).has_value()) << json;
    EXPECT_EQ(back.stdout(), c.data) << json;
  }
  runtime::v1::ExecSyncResponse back;
  // In the raw literal, \n is a JSON escape, so the base64 decoder meets a real newline and has to
  // skip it. The rest is "Zm9v" and "Zg==", which give "foo" and "f".
  ASSERT_TRUE(DecodeRecord(R"({"stdout": "Zm9v\nZg=="})", &back).has_value());
  EXPECT_EQ(back.stdout(), "foof");
}

TEST(RecordJson, HandWrittenRecordWithUnknownAndMissingKeysReads) {
  // Compact in places, spaced and CRLF-broken in others; keys in any order; unknown keys with
  // values of every kind, also inside sub-messages; null keeps the zero value; a key differing
  // only in case matches (as in Go); an enum number without a name is kept.
  const char text[] =
      "{\"future\":{\"nested\":[1,{\"x\":null}],\"flag\":true},\r\n"
      "  \"state\" :7 , \"labels\": "
      "{\"app.kubernetes.io/name\":\"web\",\"a/b.c\":\"\\u003cx\\u0026\"},"
      "\t\"metadata\":{ \"attempt\": 4, \"unknown\": \"u\", \"name\": null },\n"
      "  \"Runtime_Handler\": \"kata\", \"network\": null, \"created_at\": -5,"
      "\"linux\": {\"namespaces\": {\"options\": {\"pid\": 2, \"extra\": [[[]]]}}},"
      " \"pod_sandbox_id\": \"p\" , \"id\":\"abc\"  }";
  // The null name leaves metadata present with just its attempt, while the null network leaves
  // that sub-message absent. Absence matters here, since the comparison tells an empty sub-message
  // from a missing one.
  auto want = FromText<runtime::v1::PodSandboxStatus>(R"pb(
    id: "abc"
    metadata { attempt: 4 }
    created_at: -5
    linux { namespaces { options { pid: NODE } } }
    labels { key: "app.kubernetes.io/name" value: "web" }
    labels { key: "a/b.c" value: "<x&" }
    runtime_handler: "kata"
  )pb");
  // Text format would need a name or a known number for the enum, so 7 is set by a cast.
  want.set_state(static_cast<runtime::v1::PodSandboxState>(7));

  // Whatever the message held before is gone: missing keys give zero values.
  auto got = FromText<runtime::v1::PodSandboxStatus>(kPodText);
  ASSERT_TRUE(DecodeRecord(text, &got).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(want, got)) << got.DebugString();
  // Encoding again gives the normal form: the unknown members and pod_sandbox_id are gone, members
  // are in message order, labels are sorted, and Runtime_Handler has its proper spelling. A
  // rewrite that must not lose the unknown members has to go through KeepUnknownMembers.
  EXPECT_EQ(EncodeRecord(got), R"json({
	"id": "abc",
	"metadata": {
		"attempt": 4
	},
	"state": 7,
	"created_at": -5,
	"linux": {
		"namespaces": {
			"options": {
				"pid": 2
			}
		}
	},
	"labels": {
		"a/b.c": "\u003cx\u0026",
		"app.kubernetes.io/name": "web"
	},
	"runtime_handler": "kata"
})json");
  EXPECT_EQ(DecodeStringKey(text, "pod_sandbox_id"), "p");
  // A missing key is a success with an empty string, so callers cannot tell it from a key that is
  // present but empty. Malformed text and a value of another type do fail, as checked further
  // down.
  EXPECT_EQ(DecodeStringKey(text, "absent"), "");

  // Deeply nested unknown values are skipped without trouble; null is an empty record.
  std::string deep =
      "{\"id\": \"d\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The skipped value is 100000 arrays deep. A skipper that called itself for each level would
  // need as many stack frames.
  ASSERT_TRUE(DecodeRecord(deep, &got).has_value());
  EXPECT_EQ(got.id(), "d");
  ASSERT_TRUE(DecodeRecord(" null ", &got).has_value());
  // A size of zero means that no field is set. The message held id "d" from the decode before, so
  // null clears a record and does not merely leave it alone.
  EXPECT_EQ(got.ByteSizeLong(), 0u);
}

// A pod may carry 30 000 small annotations (within the API's 256 KiB): its record decodes in
// one pass over its keys, not in a time that grows with their square.
TEST(RecordJson, ARecordWithThirtyThousandAnnotationsReadsBack) {
  runtime::v1::PodSandboxStatus pod;
  pod.set_id("big");
  for (int i = 0; i < 30000; ++i) (*pod.mutable_annotations())[fmt::format("k{}", i)] = "v";
  const std::string text = EncodeRecord(pod);
  const auto start = std::chrono::steady_clock::now();
  runtime::v1::PodSandboxStatus back;
  ASSERT_TRUE(DecodeRecord(text, &back).has_value());
  // The time is printed and not asserted, so a slow or loaded machine does not fail the test.
  std::cout << "decoded " << text.size() << " bytes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  EXPECT_EQ(back.annotations_size(), 30000);
  EXPECT_EQ(back.annotations().at("k29999"), "v");
}

TEST(RecordJson, MalformedOrMistypedRecordsFailWithClearErrors) {
  struct Case {
    std::string json;
    std::string error_part;
  };
  // For a nested member the message names the innermost struct followed by the whole path, as in
  // PodSandboxMetadata.metadata.attempt; for a top-level one it names the record's own type. The
  // large numbers are one past their limits: 9223372036854775808 for int64 and 2147483648 for the
  // enum, which is 32 bits wide. The second object after a complete one is an error too, so the
  // whole input has to be one value.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{", "unexpected end of input"},
      {"x", "syntax error"},
      {"{\"id\": \"a\",}", "syntax error"},
      {"{\"id\": \"a\"} {}", "syntax error"},
      {"{'id': 'a'}", "syntax error"},
      {"{\"id\": \"a\nb\"}", "syntax error"},  // raw control character in a string
      {"[1]", "cannot unmarshal array into Go value of type v1.PodSandboxStatus"},
      {"\"pod\"", "cannot unmarshal string into Go value of type v1.PodSandboxStatus"},
      {"{\"id\": 1}",
       "cannot unmarshal number into Go struct field PodSandboxStatus.id of type string"},
      {"{\"state\": \"SANDBOX_READY\"}",
       "cannot unmarshal string into Go struct field PodSandboxStatus.state of type "
       "v1.PodSandboxState"},
      {"{\"created_at\": 1.5}",
       "cannot unmarshal number 1.5 into Go struct field "
       "PodSandboxStatus.created_at of type int64"},
      {"{\"created_at\": 9223372036854775808}", "number 9223372036854775808"},
      {"{\"created_at\": true}", "cannot unmarshal bool"},
      {"{\"metadata\": {\"attempt\": -1}}",
       "cannot unmarshal number -1 into Go struct field PodSandboxMetadata.metadata.attempt of "
       "type uint32"},
      {"{\"metadata\": []}",
       "cannot unmarshal array into Go struct field PodSandboxStatus.metadata"},
      {"{\"labels\": {\"a\": 1}}", "cannot unmarshal number"},
      {"{\"labels\": [\"a\"]}", "of type map[string]string"},
      {"{\"network\": {\"additional_ips\": {}}}", "of type []*v1.PodIP"},
      {"{\"state\": 2147483648}", "number 2147483648"},
  };
  for (const Case& c : cases) {
    runtime::v1::PodSandboxStatus pod;
    Result<void> res = DecodeRecord(c.json, &pod);
    ASSERT_FALSE(res.has_value()) << c.json;
    EXPECT_NE(res.error().text().find(c.error_part), std::string::npos)
        << c.json << " gave: " << res.error().text();
    // With a start position of 0, rfind can match at the very beginning only, so this tests for
    // the prefix.
    EXPECT_EQ(res.error().text().rfind("json: ", 0), 0u) << res.error().text();
  }

  runtime::v1::ExecSyncResponse resp;
  // In order: a group one character short, one equals sign too few, a single data character before
  // the padding, more data after the padding, and a character outside the alphabet. A lenient
  // decoder would accept some of these and return truncated or joined bytes.
  for (const char* bad : {R"({"stdout": "Zm9"})", R"({"stdout": "Zg="})", R"({"stdout": "Z==="})",
                          R"({"stdout": "Zg==Zg=="})", R"({"stdout": "Zm9v!"})"}) {
    Result<void> res = DecodeRecord(bad, &resp);
    ASSERT_FALSE(res.has_value()) << bad;
    EXPECT_NE(res.error().text().find("illegal base64 data"), std::string::npos) << bad;
  }

  EXPECT_FALSE(DecodeStringKey("{", "pod_sandbox_id").has_value());
  EXPECT_FALSE(DecodeStringKey(R"({"pod_sandbox_id": 3})", "pod_sandbox_id").has_value());
}

// A record names its format only from format 2 on: a build reads the formats up to its own and
// refuses a newer one by its number, which tells it from a malformed marker.
TEST(RecordJson, RecordsOfANewerFormatAreRefusedByTheirFormat) {
  constexpr int64_t kNewer = -1, kMalformed = -2;
  struct Case {
    std::string marker;  // the value of "format"; empty: no marker
    int64_t want;        // 0: read, else kNewer or kMalformed
  };
  // The markers around the limit are built from kRecordFormat, so the table still holds when that
  // constant is raised. 9000000000 does not fit in 32 bits but is still reported as a newer
  // format, whereas 18446744073709551615 exceeds int64_t and counts as malformed. null is treated
  // as no marker at all.
  const Case cases[] = {
      {"", 0},
      {"null", 0},
      {"1", 0},
      {std::to_string(kRecordFormat), 0},
      {std::to_string(kRecordFormat + 1), kNewer},
      {"9000000000", kNewer},
      {"0", kMalformed},
      {"-2", kMalformed},
      {"1.5", kMalformed},
      {"\"2\"", kMalformed},
      {"[2]", kMalformed},
      {"18446744073709551615", kMalformed},
  };
  for (const Case& c : cases) {
    // An empty marker leaves the member out altogether, which is not the same input as a null one.
    // The doubled braces print as single ones.
    const std::string text = c.marker.empty()
                                 ? std::string(R"({"id": "p"})")
                                 : fmt::format(R"({{"id": "p", "format": {}}})", c.marker);
    SCOPED_TRACE(text);
    runtime::v1::PodSandboxStatus pod;
    Result<void> res = DecodeRecord(text, &pod);
    if (c.want == 0) {
      ASSERT_TRUE(res.has_value()) << res.error().text();
      EXPECT_EQ(pod.id(), "p");
      continue;
    }
    ASSERT_FALSE(res.has_value());
    // The typed payload is what separates the two failures: a caller can ask for the format number
    // without reading the message text.
    const auto* newer = res.error().Find<NewerRecordFormat>();
    if (c.want == kMalformed) {
      EXPECT_EQ(newer, nullptr);
      // The marker is quoted as it was written, so "2" keeps its quotes and [2] its brackets. This
      // text has no "json: " prefix, unlike the syntax and type errors above.
      EXPECT_EQ(res.error().text(),
                fmt::format("record format {} is not a whole number from 1", c.marker));
      continue;
    }
    ASSERT_NE(newer, nullptr) << res.error().text();
    EXPECT_EQ(std::to_string(newer->format), c.marker);
    EXPECT_EQ(res.error().text(),
              fmt::format("record format {} is newer than the formats this build reads (up to {})",
                          c.marker, kRecordFormat));
  }
}

// A container record as a newer build wrote it: members this build does not know at the top,
// in sub-messages and in a list element; a known key spelt in another case; a format marker.
const char kNewerContainer[] = R"json({
	"id": "c1",
	"metadata": {"name": "app", "generation": 4},
	"state": 1,
	"image": {"image": "busybox", "digest_pinned": true},
	"reason": "Started",
	"mounts": [{"container_path": "/data", "host_path": "/var/data", "sub_path": "x"}],
	"Log_Path": "/var/log/old",
	"pod_sandbox_id": "p1",
	"format": 1,
	"checkpoint": {"at": 1.5, "by": ["a<b", null, false, -3], "empty": {}, "none": []}
})json";

// The rewrite of kNewerContainer by the follower: exited, its log path gone.
const char kExitedText[] = R"pb(
  id: "c1"
  metadata { name: "app" }
  state: CONTAINER_EXITED
  exit_code: 137
  image { image: "busybox" }
  reason: "Error"
  mounts { container_path: "/data" host_path: "/var/data" }
)pb";

// Runs KeepUnknownMembers as for a container record: the default instance tells which members are
// known, pod_sandbox_id is named as known besides them, and the result may have at most 2^20 =
// 1048576 bytes. The previous record goes in parsed, the new one as text. On failure a marker
// string is returned, so the caller's comparison fails as well.
std::string KeepInContainer(std::string_view previous, std::string json) {
  auto kept = KeepUnknownMembers(nlohmann::json::parse(previous), std::move(json),
                                 runtime::v1::ContainerStatus::default_instance(),
                                 {"pod_sandbox_id"}, size_t{1} << 20);
  EXPECT_TRUE(kept.has_value()) << kept.error().text();
  return kept.value_or("<failed>");
}

TEST(RecordJson, ARewriteKeepsTheMembersThisBuildDoesNotKnow) {
  // This text is encoded from a message, so it cannot hold generation, digest_pinned, sub_path or
  // checkpoint. Those have to come from the previous record, while the state goes from 1 to 2 and
  // the reason from "Started" to "Error".
  const std::string exited =
      EncodeRecord(FromText<runtime::v1::ContainerStatus>(kExitedText), {{"pod_sandbox_id", "p1"}});
  // Known members take their new values (the cleared log path stays cleared, the writer's own
  // format stays out); the unknown ones follow the known members of their object.
  EXPECT_EQ(KeepInContainer(kNewerContainer, exited), R"json({
	"id": "c1",
	"metadata": {
		"name": "app",
		"generation": 4
	},
	"state": 2,
	"exit_code": 137,
	"image": {
		"image": "busybox",
		"digest_pinned": true
	},
	"reason": "Error",
	"mounts": [
		{
			"container_path": "/data",
			"host_path": "/var/data",
			"sub_path": "x"
		}
	],
	"pod_sandbox_id": "p1",
	"checkpoint": {
		"at": 1.5,
		"by": [
			"a\u003cb",
			null,
			false,
			-3
		],
		"empty": {},
		"none": []
	}
})json");

  struct Case {
    const char* name;
    std::string json;               // the new text
    std::vector<const char*> kept;  // members found in the result
    std::vector<const char*> gone;  // members not found in it
    bool as_is;                     // the result is the new text itself
  };
  auto container = [](const char* text) {
    return EncodeRecord(FromText<runtime::v1::ContainerStatus>(text));
  };
  // Elements of a list are matched by position, which means nothing once the length has changed:
  // the old record has one mount and the new one two, so sub_path goes to neither. Without
  // metadata in the new text there is no object that could take generation. In the last two rows
  // the new text shows by itself that its writer knows more than the message type, so nothing is
  // merged into it.
  const Case cases[] = {
      {"a list of another length takes no element's members",
       container(R"pb(id: "c1"
                      metadata { name: "app" }
                      mounts { container_path: "/a" }
                      mounts { container_path: "/b" })pb"),
       {"/checkpoint", "/metadata/generation"},
       {"/mounts/0/sub_path", "/mounts/1/sub_path"},
       false},
      {"a sub-message left out goes with its members",
       container(R"pb(id: "c1")pb"),
       {"/checkpoint"},
       {"/metadata", "/image"},
       false},
      {"a text with unknown members of its own is its writer's whole record",
       R"({"id": "c1", "own": 1})",
       {},
       {},
       true},
      {"a text with a format marker is its writer's whole record",
       R"({"id": "c1", "format": 1})",
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = KeepInContainer(kNewerContainer, c.json);
    if (c.as_is) {
      // Compared as text and not as parsed JSON: the compact form must come back without being
      // indented.
      EXPECT_EQ(got, c.json);
      continue;
    }
    // The other rows look up paths in the parsed result, so they do not depend on layout; the
    // exact layout is covered by the comparison above.
    const auto doc = nlohmann::json::parse(got);
    for (const char* member : c.kept)
      EXPECT_TRUE(doc.contains(nlohmann::json::json_pointer(member))) << member;
    for (const char* member : c.gone)
      EXPECT_FALSE(doc.contains(nlohmann::json::json_pointer(member))) << member;
  }

  // A record with nothing unknown (its extra key, a case variant and a format marker are known)
  // leaves the new text as it is, whatever its form.
  EXPECT_EQ(KeepInContainer(R"({"id": "c1", "ID": "c", "pod_sandbox_id": "p", "format": 1})",
                            R"({"id":"c1"})"),
            R"({"id":"c1"})");
}

// A member nested deeper than a record can hold once indented fails the rewrite, without
// building the text or running out of stack.
TEST(RecordJson, KeepingAMemberTooLargeToWriteFails) {
  // The text itself is about 200 KB, but indented with one tab per level the opening and closing
  // brackets would need about 2 x (1 + 2 + ... + 100000), or ten billion, tabs. The limit
  // therefore has to be checked while the size is being counted, before the output is built.
  const std::string deep =
      R"({"id": "c1", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto kept = KeepUnknownMembers(nlohmann::json::parse(deep), R"({"id": "c1"})",
                                 runtime::v1::ContainerStatus::default_instance(), {}, 1 << 20);
  ASSERT_FALSE(kept.has_value());
  // The limit appears in the message as a plain byte count, 1 << 20 written out.
  EXPECT_NE(kept.error().text().find("over 1048576 bytes"), std::string::npos)
      << kept.error().text();
}

}  // namespace
}  // namespace vozava
