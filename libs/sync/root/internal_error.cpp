/*
 * Rethrows the exception being handled to recover its type; with none in flight, the bare throw
 * ends in std::terminate.
 */
#include "sync/root/internal_error.hpp"

#include <exception>

namespace zorvik::sync {

std::string internal_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string("erreur interne: ") + e.what();
    } catch (...) {
        return "erreur interne: exception inconnue";
    }
}

}  // namespace zorvik::sync
