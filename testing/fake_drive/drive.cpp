/*
 * A model of a cloud drive service for tests: it answers HTTP-style requests against a tree of
 * files and folders, and lets a test edit that same tree directly. handle() picks a space from the
 * tenant header and routes to a handler that answers with a Reply, while the control methods throw
 * on a bad edit. Changes to an item pass through touch(), which gives it the next sequence number
 * of its space; feed() reads the resulting index to tell clients what changed. Uploads, simple or
 * in parts, end in commit(), with the bytes held by store_. state() and load_state() save and
 * reload the tree.
 */
#include "fake_drive/drive.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace zorvik::testing::fake {

namespace {

using nlohmann::json;

constexpr std::string_view kNotFound = "élément introuvable";
constexpr std::string_view kNameTaken = "un élément portant ce nom existe déjà";
constexpr std::string_view kReadOnly = "droits insuffisants sur cet élément";
constexpr std::string_view kQuota = "quota de stockage dépassé";
constexpr std::string_view kBadName = "nom invalide";
constexpr std::string_view kBadJson = "corps JSON invalide";
constexpr std::string_view kPrecondition = "élément modifié entre-temps";
constexpr std::string_view kHashMismatch = "empreinte de contenu incorrecte";
constexpr std::string_view kFeedExpired = "curseur de synchronisation expiré";
constexpr std::string_view kSessionExpired = "session d'upload expirée";
constexpr std::string_view kSessionUnknown = "session d'upload inconnue";
constexpr std::string_view kTenant = "espace inconnu ou accès refusé";
// Checked in chunked_part against the expected size of a part, so a session whose parts should be
// larger than 64 MiB gets them refused even when their length is right.
constexpr std::uint64_t kMaxPartSize = 64ULL * 1024 * 1024;
// A cap, not a validity limit: feed() lowers a larger limit to this value, so limit=5000 gives
// pages of 1000.
constexpr std::size_t kMaxPageSize = 1000;
// Once more sequences than this are held, remember_sequence() drops the oldest and its cursors,
// and a client still paging through it gets a 410.
constexpr std::size_t kKeptSequences = 256;

// What a folder holds as content: nothing, under no hash.
const ContentRef& no_content() {
    // One shared object stands in for the content of folders, so item.content is never null and
    // code such as to_fake() and state() can read its hash and size without testing the kind
    // first.
    static const ContentRef empty = std::make_shared<const Content>("", std::make_shared<const std::string>());
    return empty;
}

// Names the service accepts from clients.
bool valid_api_name(const std::string& name) {
    // The limit of 255 counts bytes, not characters, so accented letters in UTF-8 use up more than
    // one. A slash is refused because paths are split on it.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Another device may hold names this one cannot store; the tree only needs them to be one
// path segment.
bool valid_control_name(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

// Accepts 64 hex digits in either case, the text form of a SHA-256 digest. Callers lower the case
// before comparing.
bool is_hash(std::string_view h) {
    return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which bytes of UTF-8 text can be where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Goes by the last extension, without regard to case: "photo.JPG" gives image/jpeg, while
// "a.tar.gz" looks up "gz" and falls back to the generic type.
std::string guess_mime(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"txt", "text/plain"},        {"md", "text/markdown"},    {"csv", "text/csv"},
        {"html", "text/html"},        {"json", "application/json"}, {"pdf", "application/pdf"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"zip", "application/zip"}, {"docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".txt" is not taken for text.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const auto it = types.find(lower(name.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Strict decimal parse of the whole text. Empty input, a sign, spaces, trailing characters and
// values over 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first character that is not a digit, so for "12a" only the
    // pointer check reveals the leftover "a".
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<json> parse_json_object(const std::string& body) {
    // The false argument turns off exceptions: malformed text yields a discarded value, which
    // becomes nullopt here and a 400 in the handlers.
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// A member that may be absent, null or a string; anything else is a malformed request.
bool optional_string(const json& body, const char* key, std::optional<std::string>& out) {
    const auto it = body.find(key);
    // out is left untouched here, so absent and null look the same to the caller. A caller that
    // must tell them apart, like move_item(), tests contains() first.
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Keeps empty pieces and returns at least one element: "a//b" gives "a", "" and "b", and empty
// input gives one empty piece. Callers may therefore use the first element without a check.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto next = s.find(sep, pos);
        out.emplace_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return out;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };
// Both ends are inclusive offsets, as in the HTTP header, and have a meaning only when kind is
// Satisfiable.
struct ByteRange {
    RangeKind kind = RangeKind::None;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One "bytes=" range; anything the service does not serve as a range (syntax errors, several
// ranges) is ignored and the whole content goes out, as HTTP allows.
ByteRange parse_range(const std::optional<std::string>& header, std::uint64_t size) {
    ByteRange r;
    if (!header) return r;
    std::string_view v = *header;
    // The size test guards the substr comparison; the unit name is matched without regard to case.
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes=")) return r;
    v.remove_prefix(6);
    if (v.find(',') != std::string_view::npos) return r;
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return r;
    const std::string_view a = v.substr(0, dash);
    const std::string_view b = v.substr(dash + 1);
    // Suffix form, asking for the last n bytes. With size 200, "bytes=-50" gives 150-199, and
    // "bytes=-500" is cut to the whole content, 0-199.
    if (a.empty()) {
        const auto n = parse_u64(b);
        if (!n) return r;
        if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, 0, 0};
        return {RangeKind::Satisfiable, size - std::min(*n, size), size - 1};
    }
    const auto first = parse_u64(a);
    if (!first) return r;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_u64(b);
        // An end before the start is a syntax error under HTTP, so the header is ignored and no
        // 416 is sent.
        if (!last || *last < *first) return r;
    }
    // This also catches empty content, since any first is >= 0, so size - 1 below cannot wrap
    // around.
    if (*first >= size) return {RangeKind::Unsatisfiable, 0, 0};
    // An end past the content is pulled back: "bytes=0-99" on 50 bytes gives 0-49.
    return {RangeKind::Satisfiable, *first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

// The personal space must exist from the start, because space_for() fetches it with at() whenever
// a request names no tenant.
DriveModel::DriveModel() {
    Space personal;
    personal.slug = "";
    personal.name = "Personnel";
    personal.default_role = "owner";
    // The nonce goes into sync anchors. A new model gets a fresh one, so an anchor issued by
    // another instance does not match and the client is sent back to a full sync.
    personal.anchor_nonce = random_hex(4);
    spaces_.emplace("", std::move(personal));
}

// ---------------------------------------------------------------------------------------------
// Routing

Reply DriveModel::handle(const Request& req, const AccessClaims& who, std::string_view rest) {
    // Routes must end in a slash. It is removed before splitting, so "drive/folders/" gives the
    // two segments "drive" and "folders"; without that step a third, empty segment would break the
    // size tests below.
    if (rest.empty() || rest.back() != '/') return error_reply(404, "ressource introuvable");
    auto seg = split(rest.substr(0, rest.size() - 1), '/');
    const std::string& m = req.method;
    // A known path with the wrong method answers 405 and lists the permitted methods in Allow; an
    // unknown path answers 404.
    auto not_allowed = [](std::string_view allow) {
        Reply r = error_reply(405, "méthode non autorisée");
        r.headers.emplace_back("Allow", std::string(allow));
        return r;
    };

    // Handled before the tenant is resolved, because the account belongs to no single space and
    // must stay reachable with an unknown tenant header.
    if (seg.size() == 2 && seg[0] == "accounts" && seg[1] == "me") {
        return m == "GET" ? account(who) : not_allowed("GET");
    }
    if (seg.empty() || seg[0] != "drive") return error_reply(404, "ressource introuvable");

    // Resolved before the rest of the path is looked at, so an unknown tenant gets 403 even on a
    // path that does not exist.
    Space* space = space_for(req);
    if (space == nullptr) return error_reply(403, kTenant);

    if (seg.size() == 2 && seg[1] == "quota") return m == "GET" ? quota(*space) : not_allowed("GET");
    if (seg.size() == 2 && seg[1] == "sync") return m == "GET" ? feed(*space, req) : not_allowed("GET");
    if (seg.size() == 2 && seg[1] == "upload") return m == "POST" ? upload_simple(*space, req) : not_allowed("POST");
    if (seg.size() == 2 && seg[1] == "folders") {
        if (m == "GET") return list_folders(*space, req);
        if (m == "POST") return create_folder(*space, req);
        return not_allowed("GET, POST");
    }
    if (seg.size() >= 3 && (seg[1] == "folders" || seg[1] == "files")) {
        // The kind named in the URL is passed on and must match the item: asking for a file under
        // "folders" answers 404, as for an unknown id.
        const bool folder = seg[1] == "folders";
        const std::string& id = seg[2];
        if (seg.size() == 3) {
            if (m == "GET") return get_item(*space, id, folder);
            if (m == "PATCH") return rename_item(*space, id, folder, req);
            if (m == "DELETE") return delete_item(*space, id, folder);
            return not_allowed("GET, PATCH, DELETE");
        }
        if (seg.size() == 4 && seg[3] == "move") {
            return m == "PATCH" ? move_item(*space, id, folder, req) : not_allowed("PATCH");
        }
        if (seg.size() == 4 && seg[3] == "stream" && !folder) {
            return m == "GET" ? stream(*space, id, req) : not_allowed("GET");
        }
    }
    if (seg.size() >= 3 && seg[1] == "upload" && seg[2] == "chunked") {
        if (seg.size() == 4 && seg[3] == "init") return m == "POST" ? chunked_init(*space, req) : not_allowed("POST");
        // The six segments are drive, upload, chunked, the session id, parts and the part number,
        // hence seg[3] and seg[5].
        if (seg.size() == 6 && seg[4] == "parts") {
            return m == "PUT" ? chunked_part(*space, seg[3], seg[5], req) : not_allowed("PUT");
        }
        if (seg.size() == 5 && seg[4] == "complete") {
            return m == "POST" ? chunked_complete(*space, seg[3], req) : not_allowed("POST");
        }
    }
    return error_reply(404, "ressource introuvable");
}

// ---------------------------------------------------------------------------------------------
// Shared rules

DriveModel::Space* DriveModel::space_for(const Request& req) {
    // No header or an empty one selects the personal space. A tenant that is not known gives
    // nullptr, which handle() turns into 403.
    const auto tenant = req.header("X-Zorvik-Tenant");
    if (!tenant || tenant->empty()) return &spaces_.at("");
    const auto it = spaces_.find(*tenant);
    return it == spaces_.end() ? nullptr : &it->second;
}

DriveModel::Space& DriveModel::space_named(const std::string& slug) {
    const auto it = spaces_.find(slug);
    if (it == spaces_.end()) throw std::invalid_argument("espace inconnu: " + slug);
    return it->second;
}

const DriveModel::Space& DriveModel::space_named(const std::string& slug) const {
    // The cast lets both overloads share one lookup. It is sound because the other overload
    // changes nothing itself and the result leaves here as const.
    return const_cast<DriveModel*>(this)->space_named(slug);
}

// The common gate of the request handlers: an item that is unknown, in another space, trashed or
// of the wrong kind gives nullptr alike, so a client cannot tell these cases apart. Passing
// nullopt for folder accepts both kinds.
DriveModel::Item* DriveModel::live_item(const Space& space, const std::string& id, std::optional<bool> folder) {
    const auto it = items_.find(id);
    if (it == items_.end() || it->second.space != space.slug || !it->second.live()) return nullptr;
    if (folder && it->second.folder != *folder) return nullptr;
    return &it->second;
}

const DriveModel::Item* DriveModel::live_item(const Space& space, const std::string& id,
                                              std::optional<bool> folder) const {
    return const_cast<DriveModel*>(this)->live_item(space, id, folder);
}

// Lookup for the control methods. Unlike live_item() it also finds trashed items and ignores the
// space, so callers that need a live item must test for it.
DriveModel::Item& DriveModel::control_item(const std::string& id) {
    const auto it = items_.find(id);
    if (it == items_.end()) throw std::invalid_argument("élément inconnu: " + id);
    return it->second;
}

// Finds a live item with exactly this name in one folder, or at the top level when parent is
// nullopt. Trashed items do not hold on to their names. except_id lets an item being renamed or
// moved ignore itself; callers creating something pass an empty id.
const DriveModel::Item* DriveModel::sibling_named(const std::string& space, const std::optional<std::string>& parent,
                                                  const std::string& name, const std::string& except_id) const {
    for (const auto& [id, item] : items_) {
        if (item.space == space && item.live() && item.parent_id == parent && item.name == name && id != except_id) {
            return &item;
        }
    }
    return nullptr;
}

// Walks up from candidate through its parents until it meets ancestor or the top. Both move paths
// use it to stop a folder from being placed inside itself, which would cut the subtree off from
// the top.
bool DriveModel::is_same_or_below(const std::string& candidate, const std::string& ancestor) const {
    std::optional<std::string> cur = candidate;
    // The step count is bounded by the number of items, so a loop in the parent links, which
    // loaded state could contain, ends the walk.
    for (std::size_t guard = 0; cur && guard <= items_.size(); ++guard) {
        if (*cur == ancestor) return true;
        const auto it = items_.find(*cur);
        if (it == items_.end()) return false;
        cur = it->second.parent_id;
    }
    return false;
}

// Breadth-first: out is both the result and the queue, so parents come before their children. An
// item trashed earlier is skipped, and so is what lies below it. A root that is not live gives an
// empty list.
std::vector<DriveModel::Item*> DriveModel::live_subtree(const std::string& id) {
    std::vector<Item*> out;
    auto root = items_.find(id);
    if (root == items_.end() || !root->second.live()) return out;
    out.push_back(&root->second);
    // Must stay an index loop: push_back inside it can reallocate the vector and invalidate
    // iterators.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!out[i]->folder) continue;
        for (auto& [cid, child] : items_) {
            if (child.live() && child.parent_id == out[i]->id) out.push_back(&child);
        }
    }
    return out;
}

// Trashed files are not counted, so trashing frees quota at once.
std::int64_t DriveModel::used_bytes(const std::string& space) const {
    std::int64_t used = 0;
    for (const auto& [id, item] : items_) {
        if (item.space == space && item.live() && !item.folder) used += static_cast<std::int64_t>(item.content->size());
    }
    return used;
}

// Content versions are compared as text by clients, so two stamps never repeat.
std::string DriveModel::stamp() {
    // Cut to microseconds before comparing. If the clock has not moved on, or has gone back, the
    // result is the last stamp plus one microsecond, so stamps strictly increase.
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(WallClock::now());
    if (now <= last_stamp_) now = std::chrono::time_point_cast<std::chrono::microseconds>(last_stamp_) +
                                  std::chrono::microseconds(1);
    last_stamp_ = now;
    return rfc3339(now);
}

// Call after each change a client should see. The old index entry is dropped first, so by_change_
// holds one entry per item at its latest position: an item at 3 in a space whose counter is 7
// moves to 8, and a client that was at 5 receives it once, in its current form.
void DriveModel::touch(Item& item) {
    // Zero means the item was never indexed, as for one still being inserted.
    if (item.seq != 0) by_change_.erase({item.space, item.seq});
    item.seq = ++spaces_.at(item.space).seq;
    by_change_.emplace(std::pair(item.space, item.seq), item.id);
    ++revision_;
}

// The anchor marks a point in the history of a space as nonce, epoch and sequence number. feed()
// splits it on dots again, so the nonce must not contain one.
std::string DriveModel::anchor_of(const Space& space) const {
    return fmt::format("{}.{}.{}", space.anchor_nonce, space.anchor_epoch, space.seq);
}

json DriveModel::to_json(const Item& i) const {
    // The keys that may not apply start as null, so a folder still carries mime_type, size_bytes
    // and content_hash, and a client always finds the same set of members.
    json j = {
        {"id", i.id},
        {"type", i.folder ? "folder" : "file"},
        {"name", i.name},
        {"mime_type", nullptr},
        {"size_bytes", nullptr},
        {"content_hash", nullptr},
        {"parent_id", nullptr},
        {"created_at", i.created_at},
        {"updated_at", i.updated_at},
        {"trashed_at", nullptr},
        {"role", nullptr},
    };
    if (!i.folder) {
        j["mime_type"] = i.mime_type;
        j["size_bytes"] = i.content->size();
        j["content_hash"] = i.content->hash();
    }
    if (i.parent_id) j["parent_id"] = *i.parent_id;
    if (i.trashed_at) j["trashed_at"] = *i.trashed_at;
    if (!i.role.empty()) j["role"] = i.role;
    return j;
}

FakeItem DriveModel::to_fake(const Item& i) const {
    FakeItem f;
    f.id = i.id;
    f.space = i.space;
    f.is_folder = i.folder;
    f.name = i.name;
    f.parent_id = i.parent_id;
    f.size = i.content->size();
    f.content_hash = i.content->hash();
    f.mime_type = i.mime_type;
    f.created_at = i.created_at;
    f.updated_at = i.updated_at;
    f.trashed_at = i.trashed_at;
    f.role = i.role;
    return f;
}

// Completes an item the caller has filled in and checked; no validation happens here. Caller-set
// id and dates are overwritten, and a folder's content is replaced by the shared empty one.
std::string DriveModel::insert_item(Item item) {
    item.id = new_uuid();
    item.created_at = stamp();
    item.updated_at = item.created_at;
    if (!item.folder) {
        // An explicit type wins; the guess from the name applies only when none was given.
        if (item.mime_type.empty()) item.mime_type = guess_mime(item.name);
    } else {
        item.content = no_content();
    }
    // Done before the move into items_, because it sets item.seq and reads item.id; the index
    // stores the id, not an address.
    touch(item);
    const std::string id = item.id;
    items_.emplace(id, std::move(item));
    return id;
}

void DriveModel::do_trash(Item& root) {
    // One group id marks everything trashed in this call. Items below root that were trashed
    // earlier keep their own group, so restore() later brings back just what went away together.
    const std::string group = new_uuid();
    const std::string when = stamp();
    // The list is complete before the first item is marked. Marking while walking would hide the
    // children, since live_subtree() follows only live items.
    for (Item* item : live_subtree(root.id)) {
        item->trashed_at = when;
        item->trash_group = group;
        touch(*item);
    }
}

void DriveModel::do_move(Item& item, const std::optional<std::string>& parent) {
    // Moving to the current folder is a no-op: it uses no sequence number and does not show up in
    // the feed.
    if (item.parent_id == parent) return;
    item.parent_id = parent;
    touch(item);
}

// ---------------------------------------------------------------------------------------------
// Account, quota, folders, items

Reply DriveModel::account(const AccessClaims& who) const {
    json tenants = json::array();
    for (const auto& [slug, space] : spaces_) {
        // The personal space is not a tenant, so it is left out of the list.
        if (slug.empty()) continue;
        tenants.push_back({{"slug", slug}, {"name", space.name}, {"role", "member"}});
    }
    return json_reply(200, {{"id", who.sub}, {"email", who.email}, {"name", who.name}, {"tenants", tenants}});
}

Reply DriveModel::quota(const Space& space) const {
    const std::int64_t used = used_bytes(space.slug);
    const double percent =
        space.max_bytes > 0 ? static_cast<double>(used) * 100.0 / static_cast<double>(space.max_bytes) : 0.0;
    // Cut, not rounded, to two decimals: 1 byte of 3 is 33.333 percent, becomes 3333 after scaling
    // and is sent as 33.33. A quota of zero reports 0 percent.
    return json_reply(200, {{"used_bytes", used}, {"max_bytes", space.max_bytes},
                            {"percent", static_cast<double>(static_cast<std::int64_t>(percent * 100.0)) / 100.0}});
}

Reply DriveModel::list_folders(const Space& space, const Request& req) const {
    const auto q = req.query_params();
    std::optional<std::string> parent;
    if (const auto it = q.find("parent"); it != q.end() && !it->second.empty()) {
        // An unknown parent is a 404, not an empty list, so a client can tell a vanished folder
        // from one without subfolders.
        if (live_item(space, it->second, true) == nullptr) return error_reply(404, kNotFound);
        parent = it->second;
    }
    std::vector<const Item*> found;
    for (const auto& [id, item] : items_) {
        if (item.space == space.slug && item.live() && item.folder && item.parent_id == parent) found.push_back(&item);
    }
    // The id breaks ties, because the control side can allow several folders with the same name,
    // and the order must stay stable between calls.
    std::sort(found.begin(), found.end(), [](const Item* a, const Item* b) {
        return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
    json results = json::array();
    for (const Item* f : found) results.push_back(to_json(*f));
    return json_reply(200, {{"count", results.size()}, {"results", results}});
}

Reply DriveModel::create_folder(Space& space, const Request& req) {
    const auto body = parse_json_object(req.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string()) return error_reply(400, kBadJson);
    std::optional<std::string> parent;
    if (!optional_string(*body, "parent", parent)) return error_reply(400, kBadJson);
    const std::string name = (*body)["name"].get<std::string>();
    if (!valid_api_name(name)) return error_reply(400, kBadName);
    if (parent) {
        const Item* p = live_item(space, *parent, true);
        if (p == nullptr) return error_reply(404, "dossier parent introuvable");
        if (p->role == "reader") return error_reply(403, kReadOnly);
    }
    // The last check before inserting: from here on nothing can refuse the request, so a refused
    // call leaves the tree as it was.
    if (sibling_named(space.slug, parent, name, "") != nullptr) return error_reply(409, kNameTaken);
    Item item;
    item.space = space.slug;
    item.folder = true;
    item.name = name;
    item.parent_id = parent;
    item.role = space.default_role;
    const std::string id = insert_item(std::move(item));
    return json_reply(201, to_json(items_.at(id)));
}

Reply DriveModel::get_item(const Space& space, const std::string& id, bool folder) const {
    const Item* item = live_item(space, id, folder);
    if (item == nullptr) return error_reply(404, kNotFound);
    return json_reply(200, to_json(*item));
}

Reply DriveModel::rename_item(Space& space, const std::string& id, bool folder, const Request& req) {
    const auto body = parse_json_object(req.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string()) return error_reply(400, kBadJson);
    std::optional<std::string> expected;
    if (!optional_string(*body, "expected_updated_at", expected)) return error_reply(400, kBadJson);
    Item* item = live_item(space, id, folder);
    if (item == nullptr) return error_reply(404, kNotFound);
    if (item->role == "reader") return error_reply(403, kReadOnly);
    // Optimistic locking: the client names the version it saw, and on a mismatch the 412 carries
    // the current item so it can reconcile without another request.
    if (expected && *expected != item->updated_at) {
        return error_reply(412, kPrecondition, {{"current", to_json(*item)}});
    }
    const std::string name = (*body)["name"].get<std::string>();
    if (!valid_api_name(name)) return error_reply(400, kBadName);
    // Renaming to the present name succeeds without a change entry. A real rename leaves
    // updated_at alone, since that stamp follows the content, so an expected_updated_at held by a
    // client stays valid.
    if (name != item->name) {
        if (sibling_named(space.slug, item->parent_id, name, id) != nullptr) return error_reply(409, kNameTaken);
        item->name = name;
        touch(*item);
    }
    return json_reply(200, to_json(*item));
}

Reply DriveModel::move_item(Space& space, const std::string& id, bool folder, const Request& req) {
    const auto body = parse_json_object(req.body);
    // The destination has a different key for each kind: "parent" for a folder, "folder" for a
    // file.
    const char* key = folder ? "parent" : "folder";
    // The key must be present, while its value may be null, which means the top level. Treating an
    // absent key as null would turn an incomplete request into a move to the top.
    if (!body || !body->contains(key)) return error_reply(400, kBadJson);
    std::optional<std::string> parent;
    if (!optional_string(*body, key, parent)) return error_reply(400, kBadJson);
    Item* item = live_item(space, id, folder);
    if (item == nullptr) return error_reply(404, kNotFound);
    if (item->role == "reader") return error_reply(403, kReadOnly);
    if (parent) {
        const Item* p = live_item(space, *parent, true);
        if (p == nullptr) return error_reply(404, "dossier de destination introuvable");
        if (p->role == "reader") return error_reply(403, kReadOnly);
        // Only folders can contain the destination, so files skip the walk. The test also refuses
        // a folder as its own parent.
        if (folder && is_same_or_below(*parent, id)) {
            return error_reply(400, "déplacement impossible dans son propre sous-dossier");
        }
    }
    // Skipped when the folder does not change, so a move to the same place succeeds even if
    // duplicates of the name already sit there.
    if (parent != item->parent_id && sibling_named(space.slug, parent, item->name, id) != nullptr) {
        return error_reply(409, kNameTaken);
    }
    do_move(*item, parent);
    return json_reply(200, to_json(*item));
}

Reply DriveModel::delete_item(Space& space, const std::string& id, bool folder) {
    Item* item = live_item(space, id, folder);
    if (item == nullptr) return error_reply(404, kNotFound);
    if (item->role == "reader") return error_reply(403, kReadOnly);
    // Deleting only moves the item and its live descendants to the trash. They stay in items_, so
    // the feed can report them with trashed_at set.
    do_trash(*item);
    return empty_reply(204);
}

Reply DriveModel::stream(const Space& space, const std::string& id, const Request& req) const {
    const Item* item = live_item(space, id, false);
    if (item == nullptr) return error_reply(404, kNotFound);
    const Content& data = *item->content;
    const ByteRange range = parse_range(req.header("Range"), data.size());
    Reply r;
    r.headers.emplace_back("Content-Type", item->mime_type);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    // The tag is the content hash, so it changes with the bytes and not with a rename or move.
    r.headers.emplace_back("ETag", "\"" + data.hash() + "\"");
    switch (range.kind) {
    case RangeKind::None:
        r.status = 200;
        r.body = data.bytes();
        break;
    case RangeKind::Satisfiable:
        r.status = 206;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, data.size()));
        // The ends are inclusive, hence the + 1: range 10-19 reads 10 bytes.
        r.body = data.read(range.first, range.last - range.first + 1);
        break;
    case RangeKind::Unsatisfiable:
        // Replaces the whole reply, dropping the file headers set above, so Content-Range has to
        // be added after this line.
        r = error_reply(416, "plage demandée hors du fichier");
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", data.size()));
        break;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Change feed

void DriveModel::remember_sequence(const std::string& id, Sequence seq) {
    // Keeps a listing so its next pages can be served, then evicts the oldest beyond the limit.
    // The new one sits at the back of the queue, so it is never the one evicted.
    sequences_.emplace(id, std::move(seq));
    sequence_order_.push_back(id);
    while (sequence_order_.size() > kKeptSequences) {
        const std::string old = sequence_order_.front();
        sequence_order_.pop_front();
        sequences_.erase(old);
        // Cursors go with their sequence, or they would pile up while pointing at a listing that
        // is gone.
        std::erase_if(cursors_, [&](const auto& c) { return c.second.sequence == old; });
    }
}

Reply DriveModel::feed(Space& space, const Request& req) {
    const auto q = req.query_params();
    if (const auto p = q.find("protocol"); p == q.end() || p->second != "2") {
        return error_reply(400, "protocole de synchronisation non pris en charge");
    }
    std::size_t limit = 500;
    if (const auto l = q.find("limit"); l != q.end()) {
        const auto v = parse_u64(l->second);
        if (!v || *v == 0) return error_reply(400, "limit invalide");
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMaxPageSize));
    }

    std::string seq_id;
    std::size_t offset = 0;
    if (const auto c = q.find("cursor"); c != q.end()) {
        // A cursor is not used up by serving its page, so a client that lost the answer can ask
        // for the same page again.
        const auto cur = cursors_.find(c->second);
        if (cur == cursors_.end()) return error_reply(410, kFeedExpired);
        const auto s = sequences_.find(cur->second.sequence);
        // A cursor belongs to the space it was issued in; used with another tenant, it counts as
        // expired.
        if (s == sequences_.end() || s->second.space != space.slug) return error_reply(410, kFeedExpired);
        seq_id = cur->second.sequence;
        offset = cur->second.offset;
    } else {
        // Without a cursor a new listing starts: changes since an anchor if modified_since is
        // given, otherwise a full snapshot of live items.
        Sequence s;
        s.space = space.slug;
        std::vector<const Item*> chosen;
        if (const auto since = q.find("modified_since"); since != q.end()) {
            const auto parts = split(since->second, '.');
            const auto epoch = parts.size() == 3 ? parse_u64(parts[1]) : std::nullopt;
            const auto position = parts.size() == 3 ? parse_u64(parts[2]) : std::nullopt;
            // An anchor is refused if it comes from another nonce or epoch, or lies beyond the
            // present counter. The 410 tells the client to start again with a full listing. A
            // position equal to the counter is valid and gives an empty page.
            if (!epoch || !position || parts[0] != space.anchor_nonce || *epoch != space.anchor_epoch ||
                *position > space.seq) {
                return error_reply(410, kFeedExpired);
            }
            // upper_bound skips the position itself, which the client already has: from position
            // 5, entries 6 and up are sent. Trashed items are included, as this is how a client
            // learns of a deletion.
            for (auto it = by_change_.upper_bound({space.slug, *position});
                 it != by_change_.end() && it->first.first == space.slug; ++it) {
                chosen.push_back(&items_.at(it->second));
            }
        } else {
            s.full = true;
            for (const auto& [id, item] : items_) {
                if (item.space == space.slug && item.live()) chosen.push_back(&item);
            }
        }
        // Change order matters for the full snapshot, which was gathered in the order of items_
        // and not by sequence number.
        std::sort(chosen.begin(), chosen.end(), [](const Item* a, const Item* b) { return a->seq < b->seq; });
        s.items.reserve(chosen.size());
        // Items are copied, so edits made between two pages neither shift nor alter the listing.
        // Such edits have a number above the anchor and arrive with the next incremental call.
        for (const Item* item : chosen) s.items.push_back(*item);
        s.anchor = anchor_of(space);
        seq_id = random_token(12);
        remember_sequence(seq_id, std::move(s));
    }

    const Sequence& s = sequences_.at(seq_id);
    // The limit is read from each request and may differ between pages. With 1200 items and a
    // limit of 500 the pages end at 500, 1000 and 1200, and the last one has a null next_cursor.
    const std::size_t end = std::min(s.items.size(), offset + limit);
    json next = nullptr;
    if (end < s.items.size()) {
        const std::string token = random_token(18);
        cursors_[token] = Cursor{seq_id, end};
        next = token;
    }
    json items = json::array();
    for (std::size_t i = offset; i < end; ++i) items.push_back(to_json(s.items[i]));
    return json_reply(200, {{"protocol", 2},
                            {"full_snapshot", s.full},
                            {"items", items},
                            {"next_cursor", next},
                            {"sync_anchor", s.anchor}});
}

// ---------------------------------------------------------------------------------------------
// Uploads

std::optional<Reply> DriveModel::check_commit(const Space& space, const CommitTarget& t, std::uint64_t new_size) const {
    // Decides whether a write may happen, without changing anything; nullopt means yes.
    // chunked_init() calls it to refuse early, and commit() calls it again because the tree may
    // have changed while parts were being sent.
    const std::int64_t used = used_bytes(space.slug);
    auto over_quota = [&](std::uint64_t replaced) {
        // The size of the replaced version is given back first. With 90 of 100 bytes used,
        // replacing 30 bytes by 40 reaches exactly 100 and passes; 41 is refused.
        return used - static_cast<std::int64_t>(replaced) + static_cast<std::int64_t>(new_size) > space.max_bytes;
    };
    // A file id settles the target alone: name, folder and create_only are then not looked at, and
    // the file keeps its present name and place.
    if (t.file_id) {
        const Item* item = live_item(space, *t.file_id, false);
        if (item == nullptr) return error_reply(404, kNotFound);
        if (item->role == "reader") return error_reply(403, kReadOnly);
        if (t.expected_updated_at && *t.expected_updated_at != item->updated_at) {
            return error_reply(412, kPrecondition, {{"current", to_json(*item)}});
        }
        if (over_quota(item->content->size())) return error_reply(403, kQuota);
        return std::nullopt;
    }
    if (!valid_api_name(t.name)) return error_reply(400, kBadName);
    if (t.folder) {
        const Item* p = live_item(space, *t.folder, true);
        if (p == nullptr) return error_reply(404, "dossier parent introuvable");
        if (p->role == "reader") return error_reply(403, kReadOnly);
    }
    // Without an id, a file of the same name is a new version of that file, unless the client
    // asked for creation only. A folder of that name always conflicts.
    if (const Item* existing = sibling_named(space.slug, t.folder, t.name, "")) {
        if (existing->folder || t.create_only) return error_reply(409, kNameTaken);
        if (existing->role == "reader") return error_reply(403, kReadOnly);
        if (t.expected_updated_at && *t.expected_updated_at != existing->updated_at) {
            return error_reply(412, kPrecondition, {{"current", to_json(*existing)}});
        }
        if (over_quota(existing->content->size())) return error_reply(403, kQuota);
        return std::nullopt;
    }
    // The client expects a version of a file that is not there.
    if (t.expected_updated_at) return error_reply(412, kPrecondition, {{"current", nullptr}});
    if (over_quota(0)) return error_reply(403, kQuota);
    return std::nullopt;
}

// Writes bytes whose hash the callers have already checked. It answers 200 for a new version and
// 201 for a new file.
Reply DriveModel::commit(Space& space, const CommitTarget& t, std::string content) {
    if (auto refusal = check_commit(space, t, content.size())) return std::move(*refusal);
    // The target is looked up by the same rules as in check_commit(), so the item that was checked
    // is the one that is changed.
    Item* target = nullptr;
    if (t.file_id) {
        target = live_item(space, *t.file_id, false);
    } else if (const Item* existing = sibling_named(space.slug, t.folder, t.name, "")) {
        target = &items_.at(existing->id);
    }
    if (target != nullptr) {
        // Only content and stamp change here; name, folder, role and MIME type stay as they were.
        target->content = store_->put(std::move(content));
        target->updated_at = stamp();
        touch(*target);
        return json_reply(200, to_json(*target));
    }
    Item item;
    item.space = space.slug;
    item.name = t.name;
    item.parent_id = t.folder;
    item.role = space.default_role;
    item.mime_type = t.mime_type;
    item.content = store_->put(std::move(content));
    const std::string id = insert_item(std::move(item));
    return json_reply(201, to_json(items_.at(id)));
}

Reply DriveModel::upload_simple(Space& space, const Request& req) {
    const auto boundary = multipart_boundary(req.header("Content-Type").value_or(""));
    if (!boundary) return error_reply(400, "formulaire multipart attendu");
    const auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return error_reply(400, "formulaire multipart illisible");
    // Points into parts, so it stays valid until the end of this function. If a field is repeated,
    // the last one wins, for the file as for the others.
    const FormPart* file = nullptr;
    std::map<std::string, std::string> fields;
    for (const auto& p : *parts) {
        if (p.name == "file") {
            file = &p;
        } else {
            fields[p.name] = p.content;
        }
    }
    if (file == nullptr || !file->filename) return error_reply(400, "partie file manquante");
    const auto hash = fields.find("content_hash");
    if (hash == fields.end() || !is_hash(hash->second)) return error_reply(400, "content_hash manquant ou invalide");
    // Compared before anything is stored, so damaged bytes never replace a good version.
    if (sha256_hex(file->content) != lower(hash->second)) return error_reply(400, kHashMismatch);

    CommitTarget t;
    t.name = *file->filename;
    if (auto it = fields.find("file_id"); it != fields.end()) t.file_id = it->second;
    if (auto it = fields.find("folder"); it != fields.end()) t.folder = it->second;
    if (auto it = fields.find("expected_updated_at"); it != fields.end()) t.expected_updated_at = it->second;
    // Form fields are text: just the exact word "true" turns this on, and any other value means
    // false.
    if (auto it = fields.find("create_only"); it != fields.end()) t.create_only = it->second == "true";
    return commit(space, t, file->content);
}

Reply DriveModel::chunked_init(Space& space, const Request& req) {
    const auto body = parse_json_object(req.body);
    if (!body) return error_reply(400, kBadJson);
    const json& b = *body;
    if (!b.contains("content_hash") || !b["content_hash"].is_string() ||
        !is_hash(b["content_hash"].get<std::string>())) {
        return error_reply(400, "content_hash manquant ou invalide");
    }
    if (!b.contains("filename") || !b["filename"].is_string()) return error_reply(400, kBadJson);
    // Rejects negative and fractional numbers as well as text, so total can be read as unsigned
    // below.
    if (!b.contains("total_size") || !b["total_size"].is_number_unsigned()) return error_reply(400, kBadJson);
    CommitTarget t;
    t.name = b["filename"].get<std::string>();
    if (!optional_string(b, "file_id", t.file_id) || !optional_string(b, "folder", t.folder) ||
        !optional_string(b, "expected_updated_at", t.expected_updated_at)) {
        return error_reply(400, kBadJson);
    }
    if (const auto it = b.find("create_only"); it != b.end() && !it->is_null()) {
        if (!it->is_boolean()) return error_reply(400, kBadJson);
        t.create_only = it->get<bool>();
    }
    // The generic type says nothing about the file, so it is left out and insert_item() guesses
    // from the name instead.
    if (const auto it = b.find("content_type"); it != b.end() && it->is_string() &&
                                                it->get<std::string>() != "application/octet-stream") {
        t.mime_type = it->get<std::string>();
    }
    const std::uint64_t total = b["total_size"].get<std::uint64_t>();
    // Expired sessions are cleared on each new upload, which keeps abandoned parts from piling up.
    // An id removed this way answers 404 afterwards, not 410.
    std::erase_if(uploads_, [now = WallClock::now()](const auto& u) { return u.second.expires <= now; });
    if (auto refusal = check_commit(space, t, total)) return std::move(*refusal);

    UploadSession s;
    s.space = space.slug;
    s.target = t;
    s.content_hash = lower(b["content_hash"].get<std::string>());
    s.total_size = total;
    // Kept in the session, so a later change of part_size_ does not disturb an upload in progress.
    s.part_size = part_size_;
    // A part size of zero is nonsense a client must refuse; the session then has one part.
    s.total_parts = part_size_ == 0 ? 1
                                    : static_cast<std::uint32_t>(
                                          std::max<std::uint64_t>(1, (total + part_size_ - 1) / part_size_));
    s.expires = WallClock::now() + session_lifetime_;
    const std::string id = new_uuid();
    // Built before the session is moved into uploads_, as it reads its fields.
    const json reply = {{"upload_id", id},
                        {"part_size", s.part_size},
                        {"total_parts", s.total_parts},
                        {"expires_at", rfc3339(s.expires)}};
    uploads_.emplace(id, std::move(s));
    return json_reply(201, reply);
}

Reply DriveModel::chunked_part(Space& space, const std::string& upload_id, const std::string& part,
                               const Request& req) {
    const auto it = uploads_.find(upload_id);
    // A session of another space is reported as unknown, so its existence does not show.
    if (it == uploads_.end() || it->second.space != space.slug) return error_reply(404, kSessionUnknown);
    UploadSession& s = it->second;
    if (WallClock::now() >= s.expires) {
        uploads_.erase(it);
        return error_reply(410, kSessionExpired);
    }
    const auto n = parse_u64(part);
    // Parts count from 1. The upper bound also keeps offset from passing total_size, so the
    // subtraction below cannot wrap.
    if (!n || *n < 1 || *n > s.total_parts) return error_reply(400, "numéro de part invalide");
    const std::uint64_t offset = (*n - 1) * s.part_size;
    // All parts but the last are full: for 10 bytes in parts of 4, part 3 starts at 8 and must
    // hold min(4, 2) = 2 bytes.
    const std::uint64_t expected = std::min(s.part_size, s.total_size - offset);
    if (req.body.size() != expected || expected > kMaxPartSize) {
        return error_reply(400, fmt::format("taille de part incorrecte: {} octets attendus", expected));
    }
    // Parts may come in any order, and sending one again replaces it, so a retry does no harm and
    // received_parts counts distinct parts.
    s.parts[static_cast<std::uint32_t>(*n)] = req.body;
    return json_reply(200, {{"part_number", *n}, {"size", req.body.size()}, {"received_parts", s.parts.size()}});
}

Reply DriveModel::chunked_complete(Space& space, const std::string& upload_id, const Request& req) {
    const auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.space != space.slug) return error_reply(404, kSessionUnknown);
    if (WallClock::now() >= it->second.expires) {
        uploads_.erase(it);
        return error_reply(410, kSessionExpired);
    }
    const auto body = parse_json_object(req.body);
    if (!body || !body->contains("content_hash") || !(*body)["content_hash"].is_string()) {
        return error_reply(400, kBadJson);
    }
    UploadSession& s = it->second;
    json missing = json::array();
    for (std::uint32_t p = 1; p <= s.total_parts; ++p) {
        if (!s.parts.contains(p)) missing.push_back(p);
    }
    // The session survives this refusal, so the client can send the listed parts and call complete
    // again.
    if (!missing.empty()) return error_reply(400, "parts manquantes", {{"missing_parts", missing}});
    // The session is spent from here on, whatever the outcome.
    UploadSession done = std::move(s);
    uploads_.erase(it);
    // The hash repeated by the client must match the one given at init; the bytes themselves are
    // checked after they are joined.
    if (lower((*body)["content_hash"].get<std::string>()) != done.content_hash) return error_reply(400, kHashMismatch);
    std::string content;
    content.reserve(done.total_size);
    // Relies on done.parts being iterated by part number, whatever the order of arrival.
    for (auto& [p, bytes] : done.parts) content += bytes;
    if (sha256_hex(content) != done.content_hash) return error_reply(400, kHashMismatch);
    // commit() may still refuse, for instance if the quota filled up or the file changed
    // meanwhile. As the session is gone, the client must then begin a new one.
    return commit(space, done.target, std::move(content));
}

// ---------------------------------------------------------------------------------------------
// Control

void DriveModel::add_organisation(const std::string& slug, const std::string& name, const std::string& default_role) {
    if (slug.empty()) throw std::invalid_argument("slug vide");
    Space s;
    s.slug = slug;
    s.name = name;
    s.default_role = default_role;
    s.anchor_nonce = random_hex(4);
    auto [it, inserted] = spaces_.emplace(slug, s);
    // For a known slug only the name and default role change. The counter, nonce, epoch and quota
    // stay, so anchors already handed out remain valid. Items keep the role they were created
    // with.
    if (!inserted) {
        it->second.name = name;
        it->second.default_role = default_role;
    }
    ++revision_;
}

void DriveModel::set_quota(const std::string& space, std::int64_t max_bytes) {
    // A quota below the present use is accepted: nothing is removed, and later uploads are refused
    // until enough space is free.
    space_named(space).max_bytes = max_bytes;
    ++revision_;
}

// Control edits act like another device: they ignore reader roles and quota, but keep the tree
// sound by requiring a live parent. Sibling names may repeat only when allow_duplicates_ is set.
std::string DriveModel::add_folder(const std::string& space, const std::optional<std::string>& parent,
                                   const std::string& name) {
    Space& s = space_named(space);
    if (!valid_control_name(name)) throw std::invalid_argument("nom invalide: " + name);
    if (parent && live_item(s, *parent, true) == nullptr) throw std::invalid_argument("dossier parent inconnu");
    if (!allow_duplicates_ && sibling_named(space, parent, name, "") != nullptr) {
        throw std::invalid_argument("nom déjà pris: " + name);
    }
    Item item;
    item.space = space;
    item.folder = true;
    item.name = name;
    item.parent_id = parent;
    item.role = s.default_role;
    return insert_item(std::move(item));
}

std::string DriveModel::add_file(const std::string& space, const std::optional<std::string>& parent,
                                 const std::string& name, std::string content, const std::string& mime_type) {
    Space& s = space_named(space);
    if (!valid_control_name(name)) throw std::invalid_argument("nom invalide: " + name);
    if (parent && live_item(s, *parent, true) == nullptr) throw std::invalid_argument("dossier parent inconnu");
    if (!allow_duplicates_ && sibling_named(space, parent, name, "") != nullptr) {
        throw std::invalid_argument("nom déjà pris: " + name);
    }
    Item item;
    item.space = space;
    item.name = name;
    item.parent_id = parent;
    item.role = s.default_role;
    item.mime_type = mime_type;
    item.content = store_->put(std::move(content));
    return insert_item(std::move(item));
}

// Creates whatever is missing along the path. With content the last segment becomes a file;
// without it, a folder, and an existing folder is simply returned. For "a/b/c.txt", a and b are
// made or reused, then the file is added in b.
std::string DriveModel::add_at(const std::string& space, const std::string& path, std::optional<std::string> content) {
    const auto names = split(path, '/');
    std::optional<std::string> parent;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const Item* existing = sibling_named(space, parent, names[i], "");
        if (last && content) {
            if (existing != nullptr) throw std::invalid_argument("nom déjà pris: " + path);
            return add_file(space, parent, names[i], std::move(*content), "");
        }
        if (existing != nullptr && !existing->folder) throw std::invalid_argument("fichier sur le chemin: " + path);
        parent = existing != nullptr ? existing->id : add_folder(space, parent, names[i]);
    }
    // parent is set here: split() returns at least one name, and each pass of the loop that does
    // not leave the function assigns it.
    return *parent;
}

// Same effect as a committed upload: new content, a new updated_at and a feed entry, so a client
// holding the old stamp gets a 412.
void DriveModel::edit_file(const std::string& id, std::string content) {
    Item& item = control_item(id);
    if (item.folder || !item.live()) throw std::invalid_argument("fichier vivant attendu: " + id);
    item.content = store_->put(std::move(content));
    item.updated_at = stamp();
    touch(item);
}

void DriveModel::rename(const std::string& id, const std::string& name) {
    Item& item = control_item(id);
    if (!item.live()) throw std::invalid_argument("élément à la corbeille: " + id);
    if (!valid_control_name(name)) throw std::invalid_argument("nom invalide: " + name);
    if (!allow_duplicates_ && sibling_named(item.space, item.parent_id, name, id) != nullptr) {
        throw std::invalid_argument("nom déjà pris: " + name);
    }
    item.name = name;
    touch(item);
}

void DriveModel::move(const std::string& id, const std::optional<std::string>& parent) {
    Item& item = control_item(id);
    if (!item.live()) throw std::invalid_argument("élément à la corbeille: " + id);
    if (parent) {
        // The destination is looked up in the item's own space, so an item cannot move between
        // spaces.
        if (live_item(spaces_.at(item.space), *parent, true) == nullptr) {
            throw std::invalid_argument("dossier de destination inconnu");
        }
        if (is_same_or_below(*parent, id)) throw std::invalid_argument("déplacement dans son propre sous-dossier");
    }
    if (!allow_duplicates_ && parent != item.parent_id &&
        sibling_named(item.space, parent, item.name, id) != nullptr) {
        throw std::invalid_argument("nom déjà pris: " + item.name);
    }
    do_move(item, parent);
}

void DriveModel::trash(const std::string& id) {
    Item& item = control_item(id);
    if (!item.live()) throw std::invalid_argument("déjà à la corbeille: " + id);
    do_trash(item);
}

void DriveModel::restore(const std::string& id) {
    Item& item = control_item(id);
    if (item.live() || !item.trash_group) throw std::invalid_argument("pas à la corbeille: " + id);
    // Copied, because the loop that revives the members clears trash_group on this item too.
    const std::string group = *item.trash_group;
    // Restoring any member brings back everything trashed in the same call, not just the item
    // named.
    std::vector<Item*> members;
    for (auto& [iid, it] : items_) {
        if (it.trash_group == group) members.push_back(&it);
    }
    auto in_group = [&](const std::optional<std::string>& pid) {
        return pid && std::any_of(members.begin(), members.end(), [&](const Item* m) { return m->id == *pid; });
    };
    // All members are revived before any is placed, so the name checks below see the whole group
    // as live.
    for (Item* m : members) {
        m->trashed_at.reset();
        m->trash_group.reset();
    }
    for (Item* m : members) {
        // Members whose parent is also in the group keep their place. Only the top of the group
        // can have lost its folder or its name.
        if (!in_group(m->parent_id)) {
            // The folder it came from may be gone; the item then comes back at the top.
            if (m->parent_id && live_item(spaces_.at(m->space), *m->parent_id, true) == nullptr) m->parent_id.reset();
            while (sibling_named(m->space, m->parent_id, m->name, m->id) != nullptr) m->name += " (restauré)";
        }
        touch(*m);
    }
}

void DriveModel::set_role(const std::string& id, const std::string& role, bool recursive) {
    Item& item = control_item(id);
    if (!recursive) {
        item.role = role;
        touch(item);
        return;
    }
    // Covers live items only: trashed descendants keep their role, and a trashed root changes
    // nothing here, whereas the branch above accepts one.
    for (Item* m : live_subtree(id)) {
        m->role = role;
        touch(*m);
    }
}

// Also finds trashed items, so a test can inspect trashed_at; nullopt means the id was never
// known.
std::optional<FakeItem> DriveModel::item(const std::string& id) const {
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return to_fake(it->second);
}

std::optional<std::string> DriveModel::content(const std::string& id) const {
    const auto it = items_.find(id);
    if (it == items_.end() || it->second.folder) return std::nullopt;
    return it->second.content->bytes();
}

std::vector<FakeItem> DriveModel::items(const std::string& space, bool include_trashed) const {
    std::vector<const Item*> found;
    for (const auto& [id, item] : items_) {
        if (item.space == space && (include_trashed || item.live())) found.push_back(&item);
    }
    // Ordered by latest change, so an item that was just edited comes last.
    std::sort(found.begin(), found.end(), [](const Item* a, const Item* b) { return a->seq < b->seq; });
    std::vector<FakeItem> out;
    for (const Item* i : found) out.push_back(to_fake(*i));
    return out;
}

// Resolves a path of names to an id through live items only. Where duplicates exist, the first
// match met in items_ is followed.
std::optional<std::string> DriveModel::find(const std::string& space, const std::string& path) const {
    std::optional<std::string> parent;
    for (const auto& name : split(path, '/')) {
        const Item* item = sibling_named(space, parent, name, "");
        if (item == nullptr) return std::nullopt;
        parent = item->id;
    }
    return parent;
}

json DriveModel::item_json(const std::string& id) const {
    const auto it = items_.find(id);
    if (it == items_.end()) throw std::invalid_argument("élément inconnu: " + id);
    return to_json(it->second);
}

void DriveModel::expire_anchors(const std::string& space) {
    // The epoch is part of the anchor, so raising it makes earlier anchors of this space fail with
    // 410. Cursors already issued keep working.
    ++space_named(space).anchor_epoch;
    ++revision_;
}

void DriveModel::expire_cursors() {
    // The three containers describe the same listings and must be emptied together: a leftover
    // entry in the order queue would count toward the limit.
    cursors_.clear();
    sequences_.clear();
    sequence_order_.clear();
}

void DriveModel::expire_upload_sessions() {
    // Sessions are dated in the past, not erased, so the next part or complete request gets 410
    // for an expired session and not 404 for an unknown one.
    for (auto& [id, s] : uploads_) s.expires = WallClock::now() - std::chrono::seconds(1);
}

// ---------------------------------------------------------------------------------------------
// Kept state

json DriveModel::state() const {
    // Saves the tree without file bytes: an item records the hash and size of its content, from
    // which load_state() asks store_ for it again. content_hashes() lists the hashes the store has
    // to keep.
    json spaces = json::array();
    for (const auto& [slug, s] : spaces_) {
        spaces.push_back({{"slug", s.slug},
                          {"name", s.name},
                          {"default_role", s.default_role},
                          {"seq", s.seq},
                          {"anchor_nonce", s.anchor_nonce},
                          {"anchor_epoch", s.anchor_epoch},
                          {"max_bytes", s.max_bytes}});
    }
    json items = json::array();
    for (const auto& [id, i] : items_) {
        items.push_back({{"id", i.id},
                         {"space", i.space},
                         {"folder", i.folder},
                         {"name", i.name},
                         {"parent_id", i.parent_id ? json(*i.parent_id) : json(nullptr)},
                         {"mime_type", i.mime_type},
                         {"hash", i.content->hash()},
                         {"size", i.content->size()},
                         {"created_at", i.created_at},
                         {"updated_at", i.updated_at},
                         {"trashed_at", i.trashed_at ? json(*i.trashed_at) : json(nullptr)},
                         {"trash_group", i.trash_group ? json(*i.trash_group) : json(nullptr)},
                         {"role", i.role},
                         {"seq", i.seq}});
    }
    const auto stamp_us =
        std::chrono::duration_cast<std::chrono::microseconds>(last_stamp_.time_since_epoch()).count();
    return {{"spaces", spaces}, {"items", items}, {"last_stamp_us", stamp_us}};
}

std::set<std::string> DriveModel::content_hashes() const {
    std::set<std::string> hashes;
    // Trashed files are included, since restore() can bring them back and needs their bytes.
    for (const auto& [id, item] : items_) {
        if (!item.folder) hashes.insert(item.content->hash());
    }
    return hashes;
}

// Format 1 carries the bytes inside the state as base64; any other format expects store_ to hold
// them. Missing keys and wrong types throw from the JSON library, before the model is touched.
void DriveModel::load_state(const json& state, int format) {
    auto optional_text = [](const json& j, const char* key) -> std::optional<std::string> {
        const json& v = j.at(key);
        if (v.is_null()) return std::nullopt;
        return v.get<std::string>();
    };
    std::map<std::string, Space> spaces;
    for (const json& s : state.at("spaces")) {
        Space space;
        space.slug = s.at("slug").get<std::string>();
        space.name = s.at("name").get<std::string>();
        space.default_role = s.at("default_role").get<std::string>();
        space.seq = s.at("seq").get<std::uint64_t>();
        space.anchor_nonce = s.at("anchor_nonce").get<std::string>();
        space.anchor_epoch = s.at("anchor_epoch").get<std::uint64_t>();
        space.max_bytes = s.at("max_bytes").get<std::int64_t>();
        spaces[space.slug] = std::move(space);
    }
    // space_for() depends on this space, so a state without it is refused here and does not fail
    // later on a request.
    if (!spaces.contains("")) throw std::invalid_argument("espace personnel absent");
    // Each content once, however many items hold it.
    std::map<std::string, ContentRef> contents;
    if (format == 1) {
        for (const auto& [hash, encoded] : state.at("contents").items()) {
            auto bytes = base64_decode(encoded.get<std::string>());
            // The key is recomputed from the decoded bytes, so damaged content is caught at load
            // time and not when a client downloads it.
            if (!bytes || sha256_hex(*bytes) != hash) throw std::invalid_argument("contenu illisible: " + hash);
            contents[hash] = store_->put(std::move(*bytes));
        }
    }
    std::map<std::string, Item> items;
    for (const json& j : state.at("items")) {
        Item item;
        item.id = j.at("id").get<std::string>();
        item.space = j.at("space").get<std::string>();
        item.folder = j.at("folder").get<bool>();
        item.name = j.at("name").get<std::string>();
        item.parent_id = optional_text(j, "parent_id");
        item.mime_type = j.at("mime_type").get<std::string>();
        const auto hash = j.at("hash").get<std::string>();
        item.created_at = j.at("created_at").get<std::string>();
        item.updated_at = j.at("updated_at").get<std::string>();
        item.trashed_at = optional_text(j, "trashed_at");
        item.trash_group = optional_text(j, "trash_group");
        item.role = j.at("role").get<std::string>();
        item.seq = j.at("seq").get<std::uint64_t>();
        if (!spaces.contains(item.space)) throw std::invalid_argument("espace inconnu: " + item.space);
        if (item.folder) {
            item.content = no_content();
        } else if (const auto found = contents.find(hash); found != contents.end()) {
            item.content = found->second;
        } else if (format == 1) {
            throw std::invalid_argument("contenu absent: " + item.id);
        } else {
            // The first item with a given hash fetches the content and records it in contents;
            // later items with that hash share the reference.
            item.content = contents[hash] = store_->stored(hash, j.at("size").get<std::uint64_t>());
        }
        const std::string id = item.id;
        items[id] = std::move(item);
    }
    const auto stamp_us = state.at("last_stamp_us").get<std::int64_t>();
    // Everything was read: only now does the model change. Pages being served and upload
    // sessions are not kept; a client asked for them again starts over.
    spaces_ = std::move(spaces);
    items_ = std::move(items);
    by_change_.clear();
    // The index is not saved, because it follows from the items: each sits under its space and its
    // last sequence number.
    for (const auto& [id, item] : items_) by_change_.emplace(std::pair(item.space, item.seq), id);
    sequences_.clear();
    sequence_order_.clear();
    cursors_.clear();
    uploads_.clear();
    // Restored so that stamp() continues after the last saved stamp, even if the clock is now
    // behind it.
    last_stamp_ = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(stamp_us)));
}

}  // namespace zorvik::testing::fake
