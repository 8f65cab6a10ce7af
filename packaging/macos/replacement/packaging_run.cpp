#include "packaging/macos/replacement/packaging_run.hpp"

namespace package::macos::replacement {

Status packaging_run(RunInputs&) {
    return invalid("package --replacement passed its release gates; the packaging run is not available in this build");
}

}  // namespace package::macos::replacement
