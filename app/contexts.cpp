/*
 * Turns the stored list of spaces into the spaces that may be synchronised now and those refused
 * with a reason. The text is read from the application store, parsed strictly, checked against the
 * home folder, the data folder and the other spaces, then split in stored order. Nothing is kept
 * between calls, so each load reads the store and checks the disk again. Verdicts are tied to
 * spaces by index alone, so a list must not be reordered between its check and its use.
 */
#include "app/contexts.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/strict_json.hpp"
#include "app/env_text.hpp"
#include "app/state.hpp"
#include "sync/root/names.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

namespace sj = api::strict_json;

// The position of a field here is the index that the switch in `parse_sync_contexts` receives, so
// a field added or moved here must be changed there too.
constexpr sj::Field kContextFields[] = {
    {"slug", sj::Presence::Optional},
    {"name", sj::Presence::Required},
    {"enabled", sj::Presence::Required},
    {"root_path", sj::Presence::Required},
};

// Components of a normalised absolute path: "/" first, then each name.
std::vector<std::string_view> components(std::string_view path) {
    // The views point into `path`, so the caller's string must outlive them unchanged. "/a//b/"
    // gives "/", "a", "b", while "/" gives the single component that the root check refuses.
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// True when `inner` equals `outer` or lies inside it.
bool within(const std::vector<std::string_view>& inner, const std::vector<std::string_view>& outer) {
    // Whole names are compared, not characters: "/home/ann2" is not inside "/home/ann", although
    // its text starts the same way.
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

bool is_link(const std::string& root_path) {
    // The name itself is queried: a trailing "/" would make the query go through a link.
    std::string path = root_path;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // `lstat` stops at the first NUL and would answer for a shorter path than the one configured.
    // A path that cannot be queried is not reported as a link here; judging it is left to the root
    // validation.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<std::vector<SyncContext>, std::string> parse_sync_contexts(std::string_view text) {
    // The parser underneath would skip a leading byte-order mark, which is not JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected value at line 1 column 1"));
    std::vector<SyncContext> contexts;
    auto reader = sj::Reader::from_text(text);
    auto read = reader.sequence([&contexts](sj::Reader& r) -> sj::Result<void> {
        // A fresh value for each element, so an absent slug stays empty instead of keeping the one
        // of the element before.
        SyncContext context;
        auto fields = r.record("SyncContext", kContextFields, [&context](sj::Reader& f, std::size_t index) {
            switch (index) {
                case 0:
                    return sj::assign(context.slug, f.optional_string());
                case 1:
                    return sj::assign(context.name, f.string());
                case 2:
                    return sj::assign(context.enabled, f.boolean());
                default:
                    return sj::assign(context.root_path, f.string());
            }
        });
        if (!fields) return fields;
        contexts.push_back(std::move(context));
        return {};
    });
    // The end of the text is checked only after a sound array, so the first error is the one
    // answered.
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().text());
    return contexts;
}

std::string sync_contexts_json(const std::vector<SyncContext>& contexts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SyncContext& context : contexts) {
        nlohmann::ordered_json item;
        // The key is written even for the personal space, as an explicit null.
        item["slug"] = context.slug ? nlohmann::ordered_json(*context.slug) : nlohmann::ordered_json(nullptr);
        item["name"] = context.name;
        item["enabled"] = context.enabled;
        item["root_path"] = context.root_path;
        list.push_back(std::move(item));
    }
    // Compact, on one line. With the `replace` handler, bytes that are not valid UTF-8 become
    // U+FFFD; the default handler would throw.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<SyncContext> load_sync_contexts(sync::SyncStore& app_store) {
    auto stored = sync::get_config(app_store, kSyncContextsKey);
    // Two levels: the outer one is empty on a store error, the inner one when the key is absent.
    if (!stored || !*stored) return {};
    auto contexts = parse_sync_contexts(**stored);
    if (!contexts) return {};
    return std::move(*contexts);
}

std::expected<std::filesystem::path, std::string> home_dir() {
    if (auto home = env_text("HOME")) return std::filesystem::path(*home);
    if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile);
    return std::unexpected(std::string(kNoHomeText));
}

std::vector<std::optional<std::string>> check_context_roots(const AppState& state,
                                                            const std::vector<SyncContext>& contexts) {
    return check_context_roots(state.data_dir, contexts);
}

std::vector<std::optional<std::string>> check_context_roots(const std::filesystem::path& data_dir,
                                                            const std::vector<SyncContext>& contexts) {
    std::vector<std::optional<std::string>> verdicts(contexts.size());
    // Without a usable home or data folder no root can be compared with them, so every enabled
    // space gets the same refusal and the disabled ones stay without a verdict.
    auto refuse_enabled = [&](const std::string& text) {
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            if (contexts[i].enabled) verdicts[i] = text;
        }
        return verdicts;
    };

    auto home = home_dir();
    if (!home) return refuse_enabled(home.error());
    auto home_norm = sync::validate_sync_root(home->string());
    if (!home_norm) return refuse_enabled(home_norm.error());
    auto data_norm = sync::validate_sync_root(data_dir.string());
    if (!data_norm) return refuse_enabled(data_norm.error());
    // These lists are views into `home_norm` and `data_norm`, which must stay untouched until the
    // loop below has ended.
    const auto home_parts = components(*home_norm);
    const auto data_parts = components(*data_norm);

    // First verdict of each enabled context, alone; the accepted ones keep their normalised root.
    std::vector<std::optional<std::string>> normalised(contexts.size());
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const SyncContext& context = contexts[i];
        if (!context.enabled) continue;
        // Tested on the path as configured. Only its last name counts: a link higher up in the
        // path is followed by `lstat` and not refused here.
        if (is_link(context.root_path)) {
            verdicts[i] = std::string(kLinkRootText);
            continue;
        }
        auto root = sync::validate_sync_root(context.root_path);
        if (!root) {
            verdicts[i] = root.error();
            continue;
        }
        const auto parts = components(*root);
        // The home folder is protected one way, the data folder both ways. With home "/home/ann",
        // the roots "/", "/home" and "/home/ann" are refused but "/home/ann/Docs" passes; a root
        // above, equal to or inside the data folder is refused.
        if (parts.size() <= 1 || within(home_parts, parts) || within(data_parts, parts) ||
            within(parts, data_parts)) {
            verdicts[i] = std::string(kReservedRootText);
            continue;
        }
        normalised[i] = std::move(*root);
    }

    // Nesting among the contexts accepted so far: both members of a pair are refused.
    std::vector<std::vector<std::string_view>> parts(contexts.size());
    // Split again from the strings' final place, since moving a string may invalidate views into
    // it; `normalised` must not change from here on.
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (normalised[i]) parts[i] = components(*normalised[i]);
    }
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (!normalised[i]) continue;
        for (std::size_t j = 0; j < contexts.size(); ++j) {
            // A refused or disabled space has an empty component list, which `within` would take
            // as containing every path, so it must be skipped.
            if (j == i || !normalised[j]) continue;
            if (within(parts[i], parts[j]) || within(parts[j], parts[i])) {
                // Only the verdict is set; `normalised[i]` stays, so that the other member of the
                // pair still meets it and is refused in its turn. With "/a", "/a/b" and "/c", the
                // first two are refused and "/c" is kept.
                verdicts[i] = std::string(kNestedRootsText);
                break;
            }
        }
    }
    return verdicts;
}

ActiveContexts load_active_contexts(const AppState& state) {
    std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
    auto verdicts = check_context_roots(state, contexts);
    ActiveContexts active;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (!contexts[i].enabled) continue;
        // A space is moved out only after its flag and verdict have been read, and each index is
        // visited once.
        if (verdicts[i]) {
            active.refused.emplace_back(std::move(contexts[i]), std::move(*verdicts[i]));
        } else {
            active.accepted.push_back(std::move(contexts[i]));
        }
    }
    return active;
}

}  // namespace zorvik::app
