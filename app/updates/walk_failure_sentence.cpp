// The sentences of what a walk over the install tree could not do (see walk_failure_sentence.hpp).

#include "app/updates/walk_failure_sentence.hpp"

#include "app/updates/install_common.hpp"

namespace zorvik::app {

std::string cause_of(const sync::WalkFailure& failure) {
    static constexpr sync::WalkFailureWords kWords{
        .listing = "le dossier « {path} » n’a pas pu être lu : {cause}",
        .opening = "le dossier « {path} » n’a pas pu être ouvert : {cause}",
        .removing = "« {path} » n’a pas pu être supprimé : {cause}",
        .moving = "« {path} » n’a pas pu être mis à l’écart : {cause}",
        .mount_point = "« {path} » est un point de montage ; il est laissé tel quel",
        .stopped = "suppression de « {path} » arrêtée",
        .program = "le programme « {path} » n’a pas pu être ouvert : {cause}",
    };
    return sync::tell_walk_failure(failure, kWords, shown_name(failure.path));
}

}  // namespace zorvik::app
