// The record store: files, locks, durability and the Filter selection.
#include "persistence/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/gotext.h"
#include "base/parallel_for.h"
#include "base/record_json.h"
#include "cli/log.h"

namespace vozava::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFoundPrefix = "Unable to find file or directory named";

// Closes a file descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  Fd d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(Error::FromErrno(errno, "open " + dir));
  if (fsync(d.fd) != 0) return Fail(Error::FromErrno(errno, "sync " + dir));
  return {};
}

// The text of a record file. Links are not followed and nothing blocks: a link, a FIFO, a
// directory or any other non-regular file, and a file over kMaxRecordSize, is a bad record.
Result<std::string> ReadRecordFile(const std::string& path) {
  Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail(BadRecordError(path, Error("a symbolic link")));
    if (err == ENXIO || err == EOPNOTSUPP) {
      return Fail(BadRecordError(path, Error("not a regular file")));
    }
    return Fail(Error::FromErrno(err, "open " + path));
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(BadRecordError(path, Error("not a regular file")));
  auto too_large = [&] {
    return BadRecordError(path, Errorf("larger than {} bytes", kMaxRecordSize));
  };
  if (st.st_size > static_cast<off_t>(kMaxRecordSize)) return Fail(too_large());
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > kMaxRecordSize) return Fail(too_large());
      out.resize(std::min(out.size() * 2, kMaxRecordSize + 1));
    }
    ssize_t n = read(f.fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

// The error for a record whose format this build does not read: a record of a newer format,
// or else a bad record.
Error FormatError(const std::string& path, const Error& err) {
  if (const auto* newer = err.Find<NewerRecordFormat>()) {
    return NewerRecordError(path, newer->format);
  }
  return BadRecordError(path, err);
}

// Checks that a record's document is a JSON object in a format this build reads whose "id" is
// its key.
Result<void> CheckRecordDoc(const nlohmann::json* doc, std::string_view id,
                            const std::string& path) {
  if (doc == nullptr || !doc->is_object()) {
    return Fail(BadRecordError(path, Error("not a JSON object")));
  }
  if (auto format = CheckRecordFormat(*doc); !format) {
    return Fail(FormatError(path, format.error()));
  }
  const auto inner = doc->find("id");
  if (inner == doc->end() || !inner->is_string() || inner->get_ref<const std::string&>() != id) {
    return Fail(BadRecordError(path, Error("its id differs from its file name")));
  }
  return {};
}

// Checks that a record is usable: a JSON object in a format this build reads whose "id" is its
// key (for a listed record, its item's id).
Result<void> CheckRecord(const Record& rec, std::string_view id, const std::string& path) {
  if (rec.newer_format() != 0) return Fail(NewerRecordError(path, rec.newer_format()));
  if (!rec.item_ok()) return CheckRecordDoc(rec.doc(), id, path);
  if (rec.id() != id) return Fail(BadRecordError(path, Error("its id differs from its file name")));
  return {};
}

Error NotFoundError(const std::string& path) {
  return Error::FromErrno(ENOENT, "open " + path);
}

// True when `v` nests arrays or objects more than `limit` deep; walks without recursion.
bool NestedDeeperThan(const nlohmann::json& v, size_t limit) {
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (!cur->is_structured()) continue;
    if (depth >= limit) return true;
    for (const auto& child : *cur) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// Go's %v of a decoded JSON value, for the trace line of Filter. Printing is recursive, so a
// value nested deeper than a record of ours ever is (a broken or hostile file) is only named.
std::string ValueText(const nlohmann::json* v) {
  constexpr size_t kMaxPrintedDepth = 64;
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return fmt::format("{}", v->get<double>());
  if (NestedDeeperThan(*v, kMaxPrintedDepth)) {
    return fmt::format("<{} nested too deeply>", v->type_name());
  }
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value at a "->" path, or nullptr.
const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* cur = &doc;
  size_t pos = 0;
  for (;;) {
    size_t next = path.find("->", pos);
    std::string_view elem = path.substr(pos, next == std::string_view::npos ? next : next - pos);
    if (elem.size() > 2 && elem.front() == '[' && elem.back() == ']') {
      if (!cur->is_array()) return nullptr;
      size_t idx = 0;
      for (char c : elem.substr(1, elem.size() - 2)) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(elem);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    if (next == std::string_view::npos) return cur;
    pos = next + 2;
  }
}

bool Equal(const nlohmann::json* found, const nlohmann::json& expected) {
  bool found_null = found == nullptr || found->is_null();
  if (found_null || expected.is_null()) return found_null && expected.is_null();
  if (found->is_string() && expected.is_string()) return *found == expected;
  if (found->is_number() && expected.is_number()) {
    return found->get<double>() == expected.get<double>();
  }
  return false;
}

// Reads one varint of protobuf wire encoding at `p`; false at a truncated one.
bool ReadVarint(const char*& p, const char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Steps over one field of wire type `type` (whose tag was read); false when it is malformed.
bool SkipField(const char*& p, const char* end, uint64_t type, std::string_view* bytes) {
  uint64_t n = 0;
  switch (type) {
    case 0:
      return ReadVarint(p, end, &n);
    case 1:
      n = 8;
      break;
    case 2:
      if (!ReadVarint(p, end, &n)) return false;
      if (bytes != nullptr && n <= static_cast<uint64_t>(end - p)) *bytes = {p, n};
      break;
    case 5:
      n = 4;
      break;
    default:
      return false;
  }
  if (n > static_cast<uint64_t>(end - p)) return false;
  p += n;
  return true;
}

// Calls `each` with the number and, for length-delimited ones, the bytes of every top-level
// field of a message's wire encoding.
template <class Each>
void EachField(std::string_view wire, Each&& each) {
  const char* p = wire.data();
  const char* end = p + wire.size();
  while (p < end) {
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) return;
    std::string_view bytes;
    if (!SkipField(p, end, tag & 7, &bytes)) return;
    each(static_cast<int>(tag >> 3), tag & 7, bytes);
  }
}

// Fewer records than this per thread are loaded on the calling thread alone.
constexpr size_t kRecordsPerLoader = 512;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

// The record files of a collection directory, in ascending order of ID: the texts read, and
// the errors of the bad ones. Temporary files are not records; a record deleted while listing
// is simply gone.
struct Listing {
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::pair<std::string, Error>> bad;
};

// The IDs of the record files of a collection directory, in ascending order.
static Result<std::vector<std::string>> RecordIDs(const std::string& coll_dir,
                                                  std::string_view collection) {
  if (!IsRecordID(collection)) return Fail(NotFoundError(coll_dir));
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(coll_dir.c_str()), closedir);
  if (!d) return Fail(Error::FromErrno(errno, "open " + coll_dir));
  std::vector<std::string> ids;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".json"))
      ids.emplace_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

static Result<Listing> ReadAllWithNames(const std::string& coll_dir, std::string_view collection) {
  auto ids = VZ_TRY(RecordIDs(coll_dir, collection));
  Listing out;
  out.records.reserve(ids.size());
  for (auto& id : ids) {
    auto text = ReadRecordFile(fmt::format("{}/{}.json", coll_dir, id));
    if (!text) {
      if (IsNotExist(text.error())) continue;
      if (!IsBadRecord(text.error())) return Fail(text.error());
      out.bad.emplace_back(std::move(id), text.error());
      continue;
    }
    out.records.emplace_back(std::move(id), std::move(*text));
  }
  return out;
}

Error BadRecordError(const std::string& path, const Error& cause) {
  return Error::Typed(fmt::format("bad record {}: {}", path, cause.text()), BadRecord{path}, cause);
}

bool IsBadRecord(const Error& err) {
  return err.Find<BadRecord>() != nullptr;
}

Error NewerRecordError(const std::string& path, int64_t format) {
  return Error::Typed(fmt::format("record {} is of format {}; this vozava reads formats up to {} "
                                  "and leaves it as it is",
                                  path, format, kRecordFormat),
                      NewerRecord{path, format});
}

bool IsNewerRecord(const Error& err) {
  return err.Find<NewerRecord>() != nullptr;
}

// Whether the file `path` is to be reported now: not reported within the interval before.
// Files reported longer ago than the interval would be reported again anyway: they are
// forgotten, so that files removed long ago do not stay in `reported`.
template <class Reported>
static bool ReportDue(Reported& reported, const std::string& path,
                      std::chrono::steady_clock::time_point now, std::chrono::minutes interval) {
  auto [it, first] = reported.try_emplace(path, now);
  if (!first) {
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
  }
  std::erase_if(reported, [&](const auto& entry) { return now - entry.second >= interval; });
  return true;
}

size_t Store::BadRecordsSeen() const {
  std::lock_guard lock(bad_mu_);
  return bad_reported_.size();
}

void Store::ReportBadRecord(std::string_view collection, std::string_view id,
                            const Error& err) const {
  const std::string path = fmt::format("{}/{}/{}.json", dir_, collection, id);
  {
    std::lock_guard lock(bad_mu_);
    if (!ReportDue(bad_reported_, path, std::chrono::steady_clock::now(),
                   kBadRecordReportInterval)) {
      return;
    }
  }
  log::StandardLogger()
      .WithField("path", path)
      .WithField("error", err.text())
      .Error("bad record left out of the list");
}

void Store::ReportLeftOut(std::string_view collection, std::string_view id,
                          const Error& err) const {
  if (!IsNewerRecord(err)) return ReportBadRecord(collection, id, err);
  const std::string path = fmt::format("{}/{}/{}.json", dir_, collection, id);
  {
    std::lock_guard lock(bad_mu_);
    if (!ReportDue(newer_reported_, path, std::chrono::steady_clock::now(),
                   kBadRecordReportInterval)) {
      return;
    }
  }
  log::StandardLogger()
      .WithField("path", path)
      .WithField("error", err.text())
      .Warn("record of a newer vozava left out of the list");
}

bool IsRecordID(std::string_view id) {
  // The record's temporary file name, ID + ".json.tmp", must fit the file name limit.
  constexpr size_t kMaxID = NAME_MAX - std::string_view(".json.tmp").size();
  return !id.empty() && id.size() <= kMaxID && id != "." && id != ".." &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Makes an existing store private: collection directories 0700 and record files 0600, never
// through a link; temporary files left by an interrupted write are removed.
static void TightenStore(const std::string& dir, const StoreLogger& log) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string coll_dir = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (lstat(coll_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 07777) != 0700) chmod(coll_dir.c_str(), 0700);
    std::unique_ptr<DIR, int (*)(DIR*)> c(opendir(coll_dir.c_str()), closedir);
    if (!c) continue;
    while (dirent* f = readdir(c.get())) {
      std::string_view file = f->d_name;
      if (file.ends_with(".json.tmp")) {
        const std::string path = fmt::format("{}/{}", coll_dir, file);
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0) {
          log.Debug(fmt::format("Removed leftover temporary file {}\n", path));
        }
        continue;
      }
      if (!file.ends_with(".json")) continue;
      // Most records are private already: one look at the name, and the file is opened (never
      // through a link) only to change its mode.
      if (fstatat(dirfd(c.get()), f->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0600) {
        continue;
      }
      Fd r{openat(dirfd(c.get()), f->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
      if (r.fd >= 0 && fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_mode & 07777) != 0600) {
        fchmod(r.fd, 0600);
      }
    }
  }
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::string dir = fs::path(path).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  StoreLogger log;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    log.Debug(fmt::format("Creating new database at {}\n", dir));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return Fail(Error::Wrap(
          "Could not open database",
          Error::WithErrno(ec.value(), fmt::format("mkdir {}: {}", dir, ec.message()))));
    }
  } else {
    log.Debug(fmt::format("Using '{}' (database already exists)\n", dir));
  }
  // The records carry pod annotations, which may hold secrets: the store is private. A store
  // reached through a link is the operator's own directory elsewhere: its mode is left as the
  // operator made it, with a warning when others may enter it.
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      log.Warn(fmt::format(
          "The database {} is a link to a directory others may enter (mode {:04o}); its mode is "
          "left as it is, make it 0700\n",
          dir, st.st_mode & 07777));
    }
  } else if (chmod(dir.c_str(), 0700) != 0) {
    return Fail(Error::Wrap("Could not open database", Error::FromErrno(errno, "chmod " + dir)));
  }
  TightenStore(dir, log);
  return std::unique_ptr<Store>(new Store(std::move(dir)));
}

namespace {

// The member `key` of `doc` when `doc` is an object that has it, else nullptr.
const nlohmann::json* MemberOf(const nlohmann::json* doc, const std::string& key) {
  if (doc == nullptr || !doc->is_object()) return nullptr;
  const auto it = doc->find(key);
  return it == doc->end() ? nullptr : &*it;
}

std::string StringOr(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string RecordID(const Record& rec) {
  if (rec.item_ok()) return std::string(rec.id());
  return StringOr(MemberOf(rec.doc(), "id"));
}

std::optional<int> RecordState(const Record& rec) {
  if (rec.item_ok()) return rec.state();
  const nlohmann::json* doc = rec.doc();
  if (doc == nullptr || !doc->is_object()) return std::nullopt;
  const nlohmann::json* state = MemberOf(doc, "state");
  return state != nullptr && state->is_number_integer() ? state->get<int>() : 0;
}

std::string RecordLabel(const Record& rec, std::string_view key) {
  if (rec.item_ok()) return std::string(rec.label(key).value_or(""));
  return StringOr(MemberOf(MemberOf(rec.doc(), "labels"), std::string(key)));
}

int64_t RecordCreatedAt(const Record& rec) {
  if (rec.item_ok()) return rec.created_at();
  const nlohmann::json* at = MemberOf(rec.doc(), "created_at");
  return at != nullptr && at->is_number_integer() ? at->get<int64_t>() : 0;
}

Record::Record(std::string text, const google::protobuf::Message* item_type)
    : text_(std::move(text)) {
  if (item_type == nullptr) return;
  std::unique_ptr<google::protobuf::Message> msg(item_type->New());
  if (auto decoded = DecodeRecord(text_, msg.get()); !decoded) {
    if (const auto* newer = decoded.error().Find<NewerRecordFormat>()) {
      newer_format_ = newer->format;
    }
    return;
  }
  item_ = msg->SerializeAsString();
  const auto* desc = msg->GetDescriptor();
  auto number = [&](const char* name) {
    const auto* field = desc->FindFieldByName(name);
    return field != nullptr ? field->number() : 0;
  };
  const int id_field = number("id");
  const int pod_field = number("pod_sandbox_id");
  labels_field_ = number("labels");
  if (const auto* state = desc->FindFieldByName("state");
      state != nullptr && state->type() == google::protobuf::FieldDescriptor::TYPE_ENUM) {
    state_ = msg->GetReflection()->GetEnumValue(*msg, state);
  }
  if (const auto* created = desc->FindFieldByName("created_at");
      created != nullptr && created->type() == google::protobuf::FieldDescriptor::TYPE_INT64) {
    created_at_ = msg->GetReflection()->GetInt64(*msg, created);
  }
  // The views point into item_, which is never changed or moved from now on.
  EachField(item_, [&](int field, uint64_t type, std::string_view bytes) {
    if (type != 2) return;
    if (field == id_field) id_ = bytes;
    if (field == pod_field) pod_sandbox_id_ = bytes;
  });
  item_ok_ = true;
}

std::optional<std::string_view> Record::label(std::string_view key) const {
  std::optional<std::string_view> found;
  if (labels_field_ == 0) return found;
  EachField(item_, [&](int field, uint64_t type, std::string_view entry) {
    if (field != labels_field_ || type != 2) return;
    std::string_view k, v;
    EachField(entry, [&](int f, uint64_t t, std::string_view bytes) {
      if (t != 2) return;
      if (f == 1) k = bytes;
      if (f == 2) v = bytes;
    });
    if (k == key) found = v;  // as in a parsed map, the last entry of a key wins
  });
  return found;
}

const nlohmann::json* Record::doc() const {
  std::call_once(parsed_, [this] {
    auto doc = nlohmann::json::parse(text_, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) doc_ = std::move(doc);
  });
  return doc_ ? &*doc_ : nullptr;
}

Result<const Record::Decoded*> Record::Decode(const google::protobuf::Message& prototype) const {
  const std::string& type = prototype.GetDescriptor()->full_name();
  {
    std::lock_guard lock(decoded_mu_);
    if (auto it = decoded_.find(type); it != decoded_.end()) return &it->second;
  }
  std::unique_ptr<google::protobuf::Message> msg(prototype.New());
  VZ_CHECK(DecodeRecord(text_, msg.get()));
  Decoded decoded;
  decoded.wire = msg->SerializeAsString();
  decoded.msg = std::move(msg);
  std::lock_guard lock(decoded_mu_);
  // A concurrent first decode may have come first; its result is the same.
  return &decoded_.try_emplace(type, std::move(decoded)).first->second;
}

Result<void> Record::Decode(google::protobuf::Message* msg) const {
  auto decoded = Decode(*msg);
  if (!decoded) return Fail(decoded.error());
  msg->CopyFrom(*(*decoded)->msg);
  return {};
}

Store::Collection& Store::GetCollection(std::string_view collection) {
  std::lock_guard lock(collections_mu_);
  auto it = collections_.find(collection);
  if (it == collections_.end()) {
    it = collections_.emplace(std::string(collection), std::make_unique<Collection>()).first;
    it->second->item_type = ListItemType(collection);
    it->second->schema = RecordSchemaOf(collection);
  }
  return *it->second;
}

void Store::UpdateCached(Collection& c, std::string_view id, RecordRef record) {
  std::lock_guard lock(c.mu);
  if (!c.loaded) return;
  c.listed.reset();
  if (record) {
    c.records.insert_or_assign(std::string(id), std::move(record));
    return;
  }
  if (auto it = c.records.find(id); it != c.records.end()) c.records.erase(it);
}

Result<void> Store::Write(std::string_view collection, std::string_view id, std::string_view json) {
  VZ_CHECK(CheckWritable(collection, id, json));
  Collection& coll = GetCollection(collection);
  std::lock_guard lock(coll.write_mu);
  const std::string path = fmt::format("{}/{}/{}.json", dir_, collection, id);
  auto current = ReadRecordFile(path);
  if (!current) {
    // A missing record is made; a bad one is replaced.
    if (IsNotExist(current.error()) || IsBadRecord(current.error())) {
      return WriteLocked(coll, collection, id, json);
    }
    return Fail(current.error());
  }
  const std::string text = VZ_TRY(Rewrite(coll, path, *current, json));
  VZ_CHECK(CheckWritable(collection, id, text));
  return WriteLocked(coll, collection, id, text);
}

Result<std::string> Store::Rewrite(const Collection& coll, const std::string& path,
                                   std::string_view current, std::string_view json) {
  const auto doc = nlohmann::json::parse(current, nullptr, /*allow_exceptions=*/false);
  // A bad record, its format marker included, is simply replaced.
  if (!doc.is_object()) return std::string(json);
  if (auto format = CheckRecordFormat(doc); !format) {
    Error err = FormatError(path, format.error());
    if (IsNewerRecord(err)) return Fail(err);
    return std::string(json);
  }
  if (coll.schema == nullptr) return std::string(json);
  auto kept = KeepUnknownMembers(doc, std::string(json), *coll.schema->type,
                                 coll.schema->extra_keys, kMaxRecordSize);
  if (!kept) return Fail(Error::Wrap(fmt::format("rewrite {}", path), kept.error()));
  return kept;
}

Result<bool> Store::Replace(std::string_view collection, std::string_view id,
                            std::string_view expected, std::string_view json) {
  VZ_CHECK(CheckWritable(collection, id, json));
  Collection& coll = GetCollection(collection);
  std::lock_guard lock(coll.write_mu);
  auto current = ReadRecordFile(fmt::format("{}/{}/{}.json", dir_, collection, id));
  if (!current) {
    if (current.error().HasErrno(ENOENT) || IsBadRecord(current.error())) return false;
    return Fail(current.error());
  }
  if (*current != expected) return false;
  const std::string text =
      VZ_TRY(Rewrite(coll, fmt::format("{}/{}/{}.json", dir_, collection, id), *current, json));
  VZ_CHECK(CheckWritable(collection, id, text));
  VZ_CHECK(WriteLocked(coll, collection, id, text));
  return true;
}

Result<std::vector<bool>> Store::ReplaceMany(std::string_view collection,
                                             const std::vector<Replacement>& batch) {
  std::vector<bool> replaced(batch.size(), false);
  if (batch.empty()) return replaced;
  for (const auto& r : batch) VZ_CHECK(CheckWritable(collection, r.id, r.json));
  Collection& coll = GetCollection(collection);
  std::lock_guard lock(coll.write_mu);
  const std::string coll_dir = fmt::format("{}/{}", dir_, collection);

  // The temporary files of the records still as expected, written side by side.
  std::vector<std::optional<Error>> failures(batch.size());
  std::vector<char> staged(batch.size(), 0);
  std::vector<std::string> texts(batch.size());
  ParallelFor(batch.size(), 64, [&](size_t i) {
    const std::string final_path = fmt::format("{}/{}.json", coll_dir, batch[i].id);
    auto current = ReadRecordFile(final_path);
    if (!current) {
      if (!current.error().HasErrno(ENOENT) && !IsBadRecord(current.error())) {
        failures[i] = current.error();
      }
      return;
    }
    if (*current != batch[i].expected) return;
    auto text = Rewrite(coll, final_path, *current, batch[i].json);
    if (text) {
      auto writable = CheckWritable(collection, batch[i].id, *text);
      if (!writable) text = Fail(writable.error());
    }
    if (!text) {
      failures[i] = text.error();
      return;
    }
    texts[i] = std::move(*text);
    const std::string tmp_path = final_path + ".tmp";
    if (unlink(tmp_path.c_str()) != 0 && errno != ENOENT) {
      failures[i] = Error::FromErrno(errno, "remove " + tmp_path);
      return;
    }
    Fd f{open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) {
      failures[i] = Error::FromErrno(errno, "open " + tmp_path);
      return;
    }
    if (auto written = WriteAll(f.fd, texts[i], tmp_path); !written) {
      failures[i] = written.error();
      return;
    }
    staged[i] = 1;
  });
  auto drop_staged = [&] {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (staged[i]) unlink(fmt::format("{}/{}.json.tmp", coll_dir, batch[i].id).c_str());
    }
  };
  for (auto& failure : failures) {
    if (failure) {
      drop_staged();
      return Fail(*failure);
    }
  }
  // Every new text is on disk before any rename makes it a record.
  {
    Fd d{open(coll_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0 || syncfs(d.fd) != 0) {
      Error err = Error::FromErrno(errno, "sync " + coll_dir);
      drop_staged();
      return Fail(err);
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!staged[i]) continue;
    const std::string final_path = fmt::format("{}/{}.json", coll_dir, batch[i].id);
    const std::string tmp_path = final_path + ".tmp";
    if (rename(tmp_path.c_str(), final_path.c_str()) != 0) {
      Error err = Error::FromErrno(errno, fmt::format("rename {} {}", tmp_path, final_path));
      drop_staged();
      return Fail(err);
    }
    staged[i] = 0;
    replaced[i] = true;
    auto record = std::make_shared<const Record>(std::move(texts[i]), coll.item_type);
    if (CheckRecord(*record, batch[i].id, final_path)) {
      UpdateCached(coll, batch[i].id, std::move(record));
    } else {
      UpdateCached(coll, batch[i].id, nullptr);
      std::lock_guard pending_lock(coll.mu);
      if (coll.loaded) coll.pending.emplace_back(batch[i].id);
    }
  }
  VZ_CHECK(SyncDir(coll_dir));
  return replaced;
}

Result<void> Store::CheckWritable(std::string_view collection, std::string_view id,
                                  std::string_view json) {
  if (collection.empty()) return Fail(Error("Missing collection - no place to save record!"));
  if (id.empty()) return Fail(Error("Missing resource - unable to save record (no name)!"));
  if (!IsRecordID(id) || !IsRecordID(collection)) {
    return Fail(Errorf("invalid record name {}", gotext::Quote(std::string(id))));
  }
  // A record is never written that a read would refuse as too large.
  if (json.size() > kMaxRecordSize) {
    return Fail(Errorf("record {} is {} bytes, over the limit of {} bytes",
                       gotext::Quote(std::string(id)), json.size(), kMaxRecordSize));
  }
  return {};
}

Result<void> Store::WriteLocked(Collection& coll, std::string_view collection, std::string_view id,
                                std::string_view json) {
  const std::string coll_dir = fmt::format("{}/{}", dir_, collection);
  if (mkdir(coll_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + coll_dir));
  }
  const std::string final_path = fmt::format("{}/{}.json", coll_dir, id);
  const std::string tmp_path = final_path + ".tmp";
  {
    // A file left at the temporary name (of any kind) is replaced, never written through.
    if (unlink(tmp_path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "remove " + tmp_path));
    }
    Fd f{open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp_path));
    VZ_CHECK(WriteAll(f.fd, json, tmp_path));
    // The content must be on disk before the rename makes it the record: a crash must never
    // leave an empty or torn record behind.
    if (fdatasync(f.fd) != 0) return Fail(Error::FromErrno(errno, "sync " + tmp_path));
  }
  if (rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("rename {} {}", tmp_path, final_path)));
  }
  // Our own text is taken as it is; one that is no usable record is left out and read again
  // (and reported as bad) by the next listing.
  auto record = std::make_shared<const Record>(std::string(json), coll.item_type);
  if (CheckRecord(*record, id, final_path)) {
    UpdateCached(coll, id, std::move(record));
  } else {
    UpdateCached(coll, id, nullptr);
    std::lock_guard lock(coll.mu);
    if (coll.loaded) coll.pending.emplace_back(id);
  }
  return SyncDir(coll_dir);
}

Result<std::string> Store::Read(std::string_view collection, std::string_view id) const {
  if (collection.empty()) return Fail(Error("Missing collection - no place to save record!"));
  if (id.empty()) return Fail(Error("Missing resource - unable to save record (no name)!"));
  const std::string path = fmt::format("{}/{}/{}.json", dir_, collection, id);
  if (!IsRecordID(id) || !IsRecordID(collection)) return Fail(NotFoundError(path));
  auto text = VZ_TRY(ReadRecordFile(path));
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  VZ_CHECK(CheckRecordDoc(doc.is_discarded() ? nullptr : &doc, id, path));
  return text;
}

Result<std::vector<std::string>> Store::ReadAll(std::string_view collection) const {
  if (collection.empty()) return Fail(Error("Missing collection - unable to record location!"));
  const std::string coll_dir = fmt::format("{}/{}", dir_, collection);
  auto listing = VZ_TRY(ReadAllWithNames(coll_dir, collection));
  for (const auto& [id, err] : listing.bad) ReportLeftOut(collection, id, err);
  std::vector<std::string> records;
  records.reserve(listing.records.size());
  for (auto& [id, text] : listing.records) {
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const std::string path = fmt::format("{}/{}.json", coll_dir, id);
    if (auto ok = CheckRecordDoc(doc.is_discarded() ? nullptr : &doc, id, path); !ok) {
      ReportLeftOut(collection, id, ok.error());
      continue;
    }
    records.push_back(std::move(text));
  }
  return records;
}

Result<Store::Records> Store::List(std::string_view collection) {
  if (collection.empty()) return Fail(Error("Missing collection - unable to record location!"));
  Collection& c = GetCollection(collection);
  std::lock_guard lock(c.mu);
  VZ_CHECK(Refresh(c, collection));
  if (!c.listed) {
    auto listed = std::make_shared<std::vector<RecordRef>>();
    listed->reserve(c.records.size());
    for (const auto& [id, rec] : c.records) listed->push_back(rec);
    c.listed = std::move(listed);
  }
  return c.listed;
}

Result<std::vector<RecordRef>> Store::ReadAllRecords(std::string_view collection) {
  auto listed = VZ_TRY(List(collection));
  return *listed;
}

void Store::Warm() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir_.c_str()), closedir);
  if (!d) return;
  std::vector<std::string> collections;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) collections.emplace_back(name);
  }
  for (const auto& collection : collections) (void)List(collection);
}

Result<void> Store::Refresh(Collection& c, std::string_view collection) {
  const std::string coll_dir = fmt::format("{}/{}", dir_, collection);
  if (!IsRecordID(collection)) return Fail(NotFoundError(coll_dir));
  struct stat st {};
  if (stat(coll_dir.c_str(), &st) != 0) {
    const int err = errno;
    c.loaded = false;
    c.records.clear();
    c.listed.reset();
    c.watch.reset();
    return Fail(Error::FromErrno(err, "open " + coll_dir));
  }
  if (!c.loaded || !c.watch.valid() || st.st_dev != c.dir_dev || st.st_ino != c.dir_ino) {
    return Load(c, collection, coll_dir);
  }
  std::vector<std::string> changed = std::exchange(c.pending, {});
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(c.watch.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Load(c, collection, coll_dir);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) !=
          0) {
        // Events were lost, or the directory went: everything is read again.
        return Load(c, collection, coll_dir);
      }
      if (ev->len == 0) continue;
      std::string_view name(ev->name);
      if (name.size() > 5 && name.ends_with(".json"))
        changed.emplace_back(name.substr(0, name.size() - 5));
    }
  }
  if (changed.empty()) return {};
  return Reread(c, collection, coll_dir, std::move(changed));
}

Result<void> Store::Load(Collection& c, std::string_view collection, const std::string& coll_dir) {
  c.loaded = false;
  c.listed.reset();
  // The watch is set before the files are read: a change made meanwhile is read again by the
  // next call.
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  int watch_err = watch.valid() ? 0 : errno;
  if (watch.valid() && inotify_add_watch(watch.get(), coll_dir.c_str(), kWatchMask) < 0) {
    watch_err = errno;
    watch.reset();
  }
  if (!watch.valid() && !c.unwatched_reported) {
    c.unwatched_reported = true;
    log::StandardLogger()
        .WithField("path", coll_dir)
        .WithField("error", Error::FromErrno(watch_err, "inotify " + coll_dir).text())
        .Warn("store collection not watched, every list reads all its records");
  }
  struct stat st {};
  if (stat(coll_dir.c_str(), &st) != 0) {
    const int err = errno;
    c.records.clear();
    c.watch.reset();
    return Fail(Error::FromErrno(err, "open " + coll_dir));
  }
  auto ids = RecordIDs(coll_dir, collection);
  if (!ids) {
    c.records.clear();
    c.watch.reset();
    return Fail(ids.error());
  }
  // Each file is read and decoded into its slot; thousands of them are spread over the cores.
  // A record whose text has not changed is kept as it is.
  struct Slot {
    RecordRef rec;              // the record, unless the file is gone or unusable
    std::optional<Error> bad;   // a record left out: bad, or of a newer format
    std::optional<Error> fail;  // the store cannot be read
  };
  std::vector<Slot> slots(ids->size());
  const auto& previous = c.records;  // only read while the slots are filled
  ParallelFor(ids->size(), kRecordsPerLoader, [&](size_t i) {
    const std::string& id = (*ids)[i];
    const std::string path = fmt::format("{}/{}.json", coll_dir, id);
    Slot& slot = slots[i];
    auto text = ReadRecordFile(path);
    if (!text) {
      if (IsBadRecord(text.error())) {
        slot.bad = text.error();
      } else if (!IsNotExist(text.error())) {
        slot.fail = text.error();
      }
      return;
    }
    if (auto it = previous.find(id); it != previous.end() && it->second->text() == *text) {
      slot.rec = it->second;
      return;
    }
    auto rec = std::make_shared<const Record>(std::move(*text), c.item_type);
    if (auto ok = CheckRecord(*rec, id, path); !ok) {
      slot.bad = ok.error();
      return;
    }
    slot.rec = std::move(rec);
  });
  for (const Slot& slot : slots) {
    if (slot.fail) {
      c.records.clear();
      c.watch.reset();
      return Fail(*slot.fail);
    }
  }
  std::vector<std::pair<std::string, Error>> bad;
  c.records.clear();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].bad) bad.emplace_back(std::move((*ids)[i]), std::move(*slots[i].bad));
    if (slots[i].rec) c.records.emplace_hint(c.records.end(), std::move((*ids)[i]), slots[i].rec);
  }
  c.pending.clear();
  c.dir_dev = st.st_dev;
  c.dir_ino = st.st_ino;
  c.watch = std::move(watch);
  c.loaded = true;
  for (const auto& [id, err] : bad) ReportLeftOut(collection, id, err);
  return {};
}

Result<void> Store::Reread(Collection& c, std::string_view collection, const std::string& coll_dir,
                           std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    if (!IsRecordID(id)) continue;
    const std::string path = fmt::format("{}/{}.json", coll_dir, id);
    auto existing = c.records.find(id);
    auto text = ReadRecordFile(path);
    if (!text && !IsNotExist(text.error()) && !IsBadRecord(text.error())) {
      // The store cannot be read: everything is read again by the next call.
      c.loaded = false;
      return Fail(text.error());
    }
    if (text && existing != c.records.end() && existing->second->text() == *text) continue;
    c.listed.reset();
    if (existing != c.records.end()) c.records.erase(existing);
    if (!text) {
      if (IsBadRecord(text.error())) ReportBadRecord(collection, id, text.error());
      continue;
    }
    auto rec = std::make_shared<const Record>(std::move(*text), c.item_type);
    if (auto ok = CheckRecord(*rec, id, path); !ok) {
      ReportLeftOut(collection, id, ok.error());
      continue;
    }
    c.records.emplace(id, std::move(rec));
  }
  return {};
}

Result<void> Store::Delete(std::string_view collection, std::string_view id) {
  const std::string name = fmt::format("{}/{}", collection, id);
  auto not_found = [&] { return Error(fmt::format("{} {}\n", kNotFoundPrefix, name)); };
  if (!IsRecordID(id) || !IsRecordID(collection)) return Fail(not_found());
  Collection& coll = GetCollection(collection);
  std::lock_guard lock(coll.write_mu);

  const std::string dir_path = fmt::format("{}/{}", dir_, name);
  const std::string file_path = dir_path + ".json";
  struct stat st {};
  if (lstat(dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(dir_path, ec);
    if (ec) return Fail(Error::WithErrno(ec.value(), "remove " + dir_path + ": " + ec.message()));
    UpdateCached(coll, id, nullptr);
    return {};
  }
  // A record of a newer format stays for the build that wrote it.
  if (auto current = ReadRecordFile(file_path); current) {
    const auto doc = nlohmann::json::parse(*current, nullptr, /*allow_exceptions=*/false);
    if (auto format = CheckRecordFormat(doc); !format) {
      if (Error err = FormatError(file_path, format.error()); IsNewerRecord(err)) return Fail(err);
    }
  } else if (!IsNotExist(current.error()) && !IsBadRecord(current.error())) {
    return Fail(current.error());
  }
  if (unlink(file_path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(not_found());
    if (errno != EISDIR) return Fail(Error::FromErrno(errno, "remove " + file_path));
    // A directory under a record's name is a bad record; it goes as a record would.
    std::error_code ec;
    fs::remove_all(file_path, ec);
    if (ec) return Fail(Error::WithErrno(ec.value(), "remove " + file_path + ": " + ec.message()));
  }
  UpdateCached(coll, id, nullptr);
  return SyncDir(fmt::format("{}/{}", dir_, collection));
}

Result<void> WriteRecord(Store& store, std::string_view collection, std::string_view id,
                         const google::protobuf::Message& msg, std::string_view pod_sandbox_id) {
  std::vector<ExtraField> extra;
  if (!pod_sandbox_id.empty()) extra.push_back({"pod_sandbox_id", std::string(pod_sandbox_id)});
  return store.Write(collection, id, EncodeRecord(msg, extra));
}

Result<void> ReadRecord(const Store& store, std::string_view collection, std::string_view id,
                        google::protobuf::Message* msg) {
  auto text = VZ_TRY(store.Read(collection, id));
  return DecodeRecord(text, msg);
}

namespace {

// True when every condition holds for the document; a document that is not JSON (nullptr)
// is kept, so that decoding it reports the broken record.
bool Matches(const nlohmann::json* doc, const std::vector<Condition>& conditions,
             const log::Entry& entry, bool trace) {
  if (doc == nullptr) return true;
  for (const auto& cond : conditions) {
    const nlohmann::json* found = Lookup(*doc, cond.path);
    bool matches = Equal(found, cond.expected);
    if (trace) {
      entry
          .WithField("comparison", fmt::format("{} => {} == {}", cond.path, ValueText(found),
                                               ValueText(&cond.expected)))
          .WithField("matches", matches)
          .Trace("Filter comparison");
    }
    if (!matches) return false;
  }
  return true;
}

// A text found (or absent) against an expected value, as Equal compares them.
bool EqualText(std::optional<std::string_view> found, const nlohmann::json& expected) {
  if (!found || expected.is_null()) return !found && expected.is_null();
  return expected.is_string() && *found == expected.get_ref<const std::string&>();
}

// The condition answered from a listed record's index: nullopt when the index does not hold
// the value at its path.
std::optional<bool> IndexMatches(const Record& rec, const Condition& cond) {
  // Zero values are left out of records, so an empty text or a zero state is no value.
  auto present = [](std::string_view v) {
    return v.empty() ? std::nullopt : std::optional<std::string_view>(v);
  };
  if (cond.path == "id") return EqualText(present(rec.id()), cond.expected);
  if (cond.path == "pod_sandbox_id") return EqualText(present(rec.pod_sandbox_id()), cond.expected);
  if (cond.path == "state") {
    if (rec.state() == 0 || cond.expected.is_null()) {
      return rec.state() == 0 && cond.expected.is_null();
    }
    return cond.expected.is_number() &&
           static_cast<double>(rec.state()) == cond.expected.get<double>();
  }
  constexpr std::string_view kLabels = "labels->";
  if (std::string_view(cond.path).starts_with(kLabels)) {
    std::string_view key = std::string_view(cond.path).substr(kLabels.size());
    if (key.find("->") != std::string_view::npos || key.starts_with('[')) return std::nullopt;
    return EqualText(rec.label(key), cond.expected);
  }
  return std::nullopt;
}

}  // namespace

bool Selects(const Record& record, const std::vector<Condition>& conditions, bool trace) {
  if (trace) {
    return Matches(record.doc(), conditions, log::StandardLogger().NewEntry(), true);
  }
  if (record.item_ok()) {
    bool answered = true;
    for (const auto& cond : conditions) {
      const auto matches = IndexMatches(record, cond);
      if (!matches) {
        answered = false;
        break;
      }
      if (!*matches) return false;
    }
    if (answered) return true;
  }
  return Matches(record.doc(), conditions, log::StandardLogger().NewEntry(), false);
}

std::vector<std::string> Filter(const std::vector<std::string>& docs,
                                const std::vector<Condition>& conditions) {
  if (conditions.empty()) return docs;
  const log::Entry entry = log::StandardLogger().NewEntry();
  const bool trace = entry.IsEnabled(log::Level::Trace);
  std::vector<std::string> selected;
  for (const auto& text : docs) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (Matches(doc.is_discarded() ? nullptr : &doc, conditions, entry, trace)) {
      selected.push_back(text);
    }
  }
  return selected;
}

std::vector<RecordRef> Filter(const std::vector<RecordRef>& records,
                              const std::vector<Condition>& conditions) {
  if (conditions.empty()) return records;
  const bool trace = log::StandardLogger().NewEntry().IsEnabled(log::Level::Trace);
  std::vector<RecordRef> selected;
  for (const auto& rec : records) {
    if (Selects(*rec, conditions, trace)) selected.push_back(rec);
  }
  return selected;
}

bool IsNotFound(const Error& err) {
  return IsNotExist(err) || std::string_view(err.text()).starts_with(kNotFoundPrefix);
}

}  // namespace vozava::persistence
