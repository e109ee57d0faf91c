#pragma once

// Failures that arrive as exceptions (a fault of ours, memory exhausted) turned into the
// failure of the step that met them, so that one bad input fails a transfer or a pass instead
// of ending the program.

#include <string>

namespace zorvik::sync {

// "erreur interne: {}" with the message of the exception being handled. Call it inside a
// catch block only.
std::string internal_error_text();

}  // namespace zorvik::sync
