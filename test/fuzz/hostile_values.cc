// The hostile values and the vocabulary they are drawn from.
#include "test/fuzz/hostile_values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

namespace vozava::testing {

namespace {

using namespace std::string_view_literals;

// The most IDs that Vocabulary::Remember keeps in a pool.
constexpr size_t kPoolSize = 48;

// Texts every role gets now and then: empty, dots and slashes, globs, format directives,
// JSON and shell syntax, line ends, NUL, numbers that do not fit.
constexpr std::array kSpecials = {
    ""sv,
    "."sv,
    ".."sv,
    "..."sv,
    "/"sv,
    "//"sv,
    "../"sv,
    "../../../../../../../../"sv,
    "./."sv,
    "a/b"sv,
    "a/../b"sv,
    "\\"sv,
    "*"sv,
    "?"sv,
    "["sv,
    "[!a]*"sv,
    "{a,b}"sv,
    "%s%n%x%d"sv,
    "{}{0}{:>99999}"sv,
    "${HOME}$(id)`id`"sv,
    "\"}]{\"a\":"sv,
    "<>&\u2028\u2029"sv,
    "\n"sv,
    "\r\n"sv,
    "\t \t"sv,
    std::string_view("\0", 1),
    std::string_view("a\0b", 3),
    "-1"sv,
    "18446744073709551616"sv,
    "1e309"sv,
    "NaN"sv,
    "true"sv,
    "null"sv,
    "map[a:b]"sv,
    "<nil>"sv,
    "..data"sv,
    "..2026_01_02_03_04_05.000000001"sv,
    "..a.vozava.source"sv,
    "..a.vozava.temp"sv,
    "pods"sv,
    "containers"sv,
    "x.json"sv,
    "x.json.tmp"sv,
    "\u00e9\u4e2d\U0001f600"sv,
    "\u202e\ufeff\ufffd"sv,
    "\U0010ffff"sv,
};

// Label and annotation keys a server acts on.
constexpr std::array kLabelKeys = {
    "io.kubernetes.pod.name"sv,
    "io.kubernetes.pod.namespace"sv,
    "io.kubernetes.container.name"sv,
    "io.kubernetes.pod.uid"sv,
    kUpdateAnnotationKey,
    "io.kubernetes.container.restartCount"sv,
    "io.kubernetes.cri.container-type"sv,
};

// Bytes that are not UTF-8: overlong NUL, a lone surrogate, truncated sequences, stray
// continuation bytes, bytes never used.
constexpr std::array kInvalidUtf8 = {
    "\xc0\x80"sv, "\xed\xa0\x80"sv,         "\xe2\x82"sv,         "\x80\x80"sv,
    "\xff\xfe"sv, "\xf8\x88\x80\x80\x80"sv, "\xf4\x90\x80\x80"sv,
};

constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyz234567ABCDEFGHIJKLMNOPQRSTUVWXYZ0189-_.";

// Makes `n` characters with one draw each; `n` 0 gives an empty string.
std::string LowerBase32(FuzzRng& rng, size_t n) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[rng.Below(alphabet.size())];
  return s;
}

// Encodes one code point, for example U+00E9 as c3 a9: 0xc0 | 3, then 0x80 | 0x29. It does not
// check `cp`, so callers must keep out surrogates and values above 0x10ffff.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Cuts valid UTF-8 `s` to at most `max` bytes without splitting a character.
void CutUtf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // Cuts first and repairs the end after. For 61 c3 a9 cut to 2 bytes, 61 c3 is left; the lead c3
  // wants 2 bytes and has 1, so it goes too and 61 remains.
  s.resize(max);
  size_t lead = s.size();
  size_t continuation = 0;
  // Steps back over continuation bytes (10xxxxxx) to find the lead byte of the last character,
  // which then sits at lead - 1.
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xc0) == 0x80) {
    --lead;
    ++continuation;
  }
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(s[lead - 1]);
  const size_t length = first < 0xc0 ? 1 : first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
  // Drops the last character only if it is incomplete; one that ends exactly at the cut is kept.
  if (continuation + 1 < length) s.resize(lead - 1);
}

}  // namespace

// Chooses by the bare field name, whatever message it is in. The order of the tests matters: the
// exact names must come before the looser matches that would also take them.
FieldRole RoleOf(const google::protobuf::FieldDescriptor* field) {
  const auto* container = field->containing_type();
  if (container != nullptr && container->options().map_entry()) {
    // A map's key or value: the map field's name says what it holds.
    const std::string& map_name = container->name();  // "LabelsEntry", "AnnotationsEntry" ...
    const bool labelled = map_name == "LabelsEntry" || map_name == "AnnotationsEntry" ||
                          map_name == "LabelSelectorEntry";
    // In a map entry, field 1 is the key and field 2 the value.
    if (labelled) return field->number() == 1 ? FieldRole::kLabelKey : FieldRole::kName;
    return FieldRole::kAny;
  }
  const std::string& n = field->name();
  if (n == "pod_sandbox_id") return FieldRole::kPodId;
  if (n == "container_id") return FieldRole::kContainerId;
  // Must follow the two exact IDs above, which also end in "_id". "uid" has no underscore and
  // falls through to the names below.
  if (n == "id" || n.ends_with("_id")) return FieldRole::kId;
  // Must precede the search for "path", which would make this a host path.
  if (n == "container_path") return FieldRole::kContainerPath;
  if (n.find("path") != std::string::npos || n.find("directory") != std::string::npos ||
      n == "cgroup_parent" || n == "location" || n == "working_dir") {
    return FieldRole::kHostPath;
  }
  if (n == "image" || n == "image_ref" || n == "user_specified_image" || n == "runtime_handler") {
    return FieldRole::kImage;
  }
  if (n == "name" || n == "namespace" || n == "uid" || n == "hostname") return FieldRole::kName;
  return FieldRole::kAny;
}

// The pool is in order of arrival and a full one drops its oldest entry. Seeing a known ID again
// does not move it, so it can still be the next to go.
void Vocabulary::Remember(std::vector<std::string>& pool, std::string id) {
  if (id.empty()) return;
  for (const auto& known : pool) {
    if (known == id) return;
  }
  if (pool.size() >= kPoolSize) pool.erase(pool.begin());
  pool.push_back(std::move(id));
}

std::string HostileValues::Id(FieldRole role) {
  const std::vector<std::string>* pool = nullptr;
  switch (role) {
    case FieldRole::kPodId:
      pool = &vocab_.pod_ids;
      break;
    case FieldRole::kContainerId:
      pool = &vocab_.container_ids;
      break;
    default:
      pool = rng_.Percent(50) ? &vocab_.pod_ids : &vocab_.container_ids;
  }
  // Sometimes the other kind, or a remote ID (which must never act on anything).
  if (rng_.Percent(15)) pool = rng_.Percent(50) ? &vocab_.remote_ids : &vocab_.container_ids;
  if (rng_.Percent(10)) pool = &vocab_.pod_ids;
  // Pick would index element 0 of an empty pool, so an ID is made up instead.
  if (pool->empty()) return LowerBase32(rng_, 16);
  return rng_.Pick(*pool);
}

std::string HostileValues::Special() {
  // Built from the view's length, so entries with a NUL inside keep it.
  return std::string(rng_.Pick(kSpecials));
}

// `length` is a minimum: characters are added whole, so the last can overshoot by up to 3 bytes.
// Callers with a hard limit must cut the result.
std::string HostileValues::RandomUtf8(size_t length) {
  std::string s;
  while (s.size() < length) {
    switch (rng_.Below(6)) {
      case 0:
        s += kAlnum[rng_.Below(kAlnum.size())];
        break;
      case 1:
        s += static_cast<char>(rng_.Below(0x20));  // control characters and NUL
        break;
      case 2:
        s += "/."[rng_.Below(2)];
        break;
      case 3:
        AppendUtf8(s, 0x80 + static_cast<uint32_t>(rng_.Below(0x800 - 0x80)));
        break;
      case 4: {
        uint32_t cp = 0x800 + static_cast<uint32_t>(rng_.Below(0x10000 - 0x800));
        // Surrogates have no valid UTF-8 form and would make a string field unparsable, so that
        // range is replaced by one fixed character.
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0x2028;
        AppendUtf8(s, cp);
        break;
      }
      default:
        AppendUtf8(s, 0x10000 + static_cast<uint32_t>(rng_.Below(0x110000 - 0x10000)));
    }
  }
  return s;
}

// With a budget of 16384 the cap is 4096 and the length falls between 256 and 4096. A budget under
// 1024 gives just a quarter of it in filler, and one under 4 an empty string.
std::string HostileValues::Huge(size_t budget) {
  // A quarter of what is left at most, so that one text leaves room for other large parts.
  const size_t cap = std::min<size_t>(budget / 4, 1 << 20);
  if (cap < 256) return std::string(cap, 'x');
  const size_t length = static_cast<size_t>(rng_.Between(256, static_cast<int64_t>(cap)));
  // A repeated unit keeps making it cheap; the unit itself varies.
  std::string unit = rng_.Percent(50) ? std::string(1, "a/.%\\"[rng_.Below(5)]) : RandomUtf8(7);
  // Adds whole units only, so no character is split and the text may end a little short of
  // `length`. The unit is never empty, or the loop would not end.
  std::string s;
  s.reserve(length + unit.size());
  while (s.size() + unit.size() <= length) s += unit;
  return s;
}

// The checks for an empty pool must come before Pick, which would otherwise index a missing
// element. Roles without a pool get short random text of at least one character.
std::string HostileValues::PlausibleText(FieldRole role) {
  switch (role) {
    case FieldRole::kPodId:
    case FieldRole::kContainerId:
    case FieldRole::kId:
      return Id(role);
    case FieldRole::kHostPath:
      return vocab_.host_paths.empty() ? "/tmp" : rng_.Pick(vocab_.host_paths);
    case FieldRole::kContainerPath:
      return "/" + LowerBase32(rng_, 1 + rng_.Below(8));
    case FieldRole::kImage:
      return vocab_.images.empty() ? "busybox" : rng_.Pick(vocab_.images);
    case FieldRole::kName:
      return vocab_.names.empty() ? "web" : rng_.Pick(vocab_.names);
    case FieldRole::kLabelKey:
      return std::string(rng_.Pick(kLabelKeys));
    case FieldRole::kAny:
      break;
  }
  return LowerBase32(rng_, 1 + rng_.Below(12));
}

std::string HostileValues::Text(FieldRole role, size_t budget) {
  std::string s;
  // Of 100 rolls, 40 give a plausible text, 20 a special, 12 a bent one, 14 a short random one, 11
  // a long one and 3 a huge one.
  const uint64_t roll = rng_.Below(100);
  if (roll < 40) {
    s = PlausibleText(role);
  } else if (roll < 60) {
    s = Special();
  } else if (roll < 72) {
    // A vocabulary value bent: traversal around it, a NUL or slash inside it, case changed.
    s = PlausibleText(role);
    switch (rng_.Below(7)) {
      case 0:
        s = "../" + s;
        break;
      case 1:
        s += "/..";
        break;
      case 2: {
        // The loop after this moves `at` forward to the start of a character, so the NUL never
        // splits one: in c3 a9, position 1 becomes 2.
        size_t at = rng_.Below(s.size() + 1);
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) ++at;
        s.insert(at, 1, '\0');
        break;
      }
      case 3:
        s += "/";
        break;
      case 4:
        // toupper is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 up, hence the cast.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 5:
        s += ".json";
        break;
      default:
        s = s + s;
    }
  } else if (roll < 86) {
    s = RandomUtf8(rng_.Below(24));
  } else if (roll < 97) {
    s = RandomUtf8(static_cast<size_t>(rng_.Between(200, 4200)));
  } else {
    s = Huge(budget);
  }
  // When `s` is empty the result is the real key itself.
  if (role == FieldRole::kLabelKey && rng_.Percent(10)) {
    s = std::string(rng_.Pick(kLabelKeys)) + s;  // a near miss of a key that matters
  }
  // Comes last because the cases above can exceed the budget: a long text has 200 bytes or more
  // even when only 36 are allowed. CutUtf8 relies on `s` being valid UTF-8 here.
  CutUtf8(s, budget);
  return s;
}

// Unlike Text, the result need not be valid UTF-8, so the final cut may fall inside a character.
// It may also be empty.
std::string HostileValues::Bytes(size_t budget) {
  std::string s = rng_.Percent(50) ? Text(FieldRole::kAny, budget) : std::string();
  const size_t pieces = rng_.Below(6);
  for (size_t i = 0; i < pieces && s.size() < budget; ++i) {
    if (rng_.Percent(50)) {
      s += rng_.Pick(kInvalidUtf8);
    } else {
      s += static_cast<char>(rng_.Below(256));
    }
  }
  if (s.size() > budget) s.resize(budget);
  return s;
}

int64_t HostileValues::Int64() {
  constexpr std::array<int64_t, 14> edges = {
      0,
      1,
      -1,
      2,
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max() - 1,
      std::numeric_limits<int64_t>::min() + 1,
      std::numeric_limits<int32_t>::max(),
      std::numeric_limits<int32_t>::min(),
      int64_t{1} << 32,
      -6795364578871345152,  // Go's zero time in Unix nanoseconds
      1000000000,
      -1000000000,
  };
  // Half of the draws are edges, a quarter small numbers and a quarter any 64 bits, about half of
  // which are negative.
  switch (rng_.Below(4)) {
    case 0:
    case 1:
      return rng_.Pick(edges);
    case 2:
      return rng_.Between(-1000, 1000);
    default:
      return static_cast<int64_t>(rng_.Next());
  }
}

uint64_t HostileValues::UInt64() {
  constexpr std::array<uint64_t, 7> edges = {
      0,
      1,
      2,
      std::numeric_limits<uint64_t>::max(),
      std::numeric_limits<uint32_t>::max(),
      uint64_t{1} << 63,
      uint64_t{1} << 32,
  };
  // Half edges, a quarter below 1000 and a quarter any 64 bits.
  if (rng_.Percent(50)) return rng_.Pick(edges);
  return rng_.Percent(50) ? rng_.Below(1000) : rng_.Next();
}

double HostileValues::Double() {
  constexpr std::array<double, 10> edges = {
      0.0,
      -0.0,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::denorm_min(),
      1e-300,
      -1.5,
  };
  if (rng_.Percent(60)) return rng_.Pick(edges);
  // Always finite: the signed 64-bit range divided by a million, roughly -9.2e12 to 9.2e12. NaN
  // and the infinities come from the edges only.
  return static_cast<double>(static_cast<int64_t>(rng_.Next())) / 1e6;
}

int HostileValues::EnumNumber(const google::protobuf::EnumDescriptor* type) {
  if (rng_.Percent(65) && type->value_count() > 0) {
    // Draws an index and then asks for its number, since an enum's numbers need not be
    // consecutive.
    return type->value(static_cast<int>(rng_.Below(type->value_count())))->number();
  }
  constexpr std::array<int, 7> unknown = {
      -1, 1000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 7,
      99, 255,
  };
  return rng_.Pick(unknown);
}

// Picks how many elements to make when each takes about `unit` bytes: none in 40% of the draws, 1
// to 3 in 45%, 4 to 63 in 12%, 64 or more in 3%. A `unit` of 0 gives 0 and avoids the division.
size_t HostileValues::Count(size_t budget, size_t unit) {
  const size_t most = unit == 0 ? 0 : budget / unit;
  const uint64_t roll = rng_.Below(100);
  size_t n = 0;
  if (roll < 40) {
    n = 0;
  } else if (roll < 85) {
    n = 1 + rng_.Below(3);
  } else if (roll < 97) {
    n = 4 + rng_.Below(60);
  } else {
    n = 64 + rng_.Below(std::max<size_t>(1, std::min<size_t>(most, 60000)));
  }
  // Applies the budget to every band. With 16384 bytes and a unit of 32, `most` is 512, so a draw
  // of 575 in the top band becomes 512.
  return std::min(n, most);
}

// `limit` counts bytes of the input, and each can become four characters of output.
std::string Escaped(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A backslash is doubled so that a literal "\x00" in the text cannot be mistaken for an
    // escaped NUL byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > limit) out += fmt::format("... ({} bytes in all)", text.size());
  return out;
}

}  // namespace vozava::testing
