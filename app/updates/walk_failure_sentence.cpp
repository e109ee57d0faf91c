// The sentences of what a walk over the install tree could not do (see walk_failure_sentence.hpp).

#include "app/updates/walk_failure_sentence.hpp"

#include <fmt/format.h>

#include "app/updates/install_common.hpp"

namespace zorvik::app {

using sync::os_error_text;

std::string cause_of(const WalkFailure& failure) {
    const auto where = shown_name(failure.path);
    switch (failure.kind) {
        case WalkFailure::Kind::listing:
            return fmt::format("le dossier « {} » n’a pas pu être lu : {}", where,
                               os_error_text(failure.code));
        case WalkFailure::Kind::opening:
            return fmt::format("le dossier « {} » n’a pas pu être ouvert : {}", where,
                               os_error_text(failure.code));
        case WalkFailure::Kind::removing:
            return fmt::format("« {} » n’a pas pu être supprimé : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::moving:
            return fmt::format("« {} » n’a pas pu être mis à l’écart : {}", where,
                               os_error_text(failure.code));
        case WalkFailure::Kind::mount_point:
            return fmt::format("« {} » est un point de montage ; il est laissé tel quel", where);
        case WalkFailure::Kind::program:
            return fmt::format("le programme « {} » n’a pas pu être ouvert : {}", where,
                               os_error_text(failure.code));
        case WalkFailure::Kind::stopped:
            break;
    }
    return fmt::format("suppression de « {} » arrêtée", where);
}

}  // namespace zorvik::app
