#pragma once
#include <string_view>

// Named points of the installation where a test can stop the process: with the seam's variable
// set to "STEP:kill" the process kills itself there with SIGKILL; with "STEP:pause:DIRECTORY" it
// creates DIRECTORY/STEP and waits until DIRECTORY/STEP.resume exists, at every arrival;
// "STEP@N:..." acts only on the N-th arrival at a step that is passed more than once. The seam is
// compiled in only where the settings name its variable (the simulated flavour).
namespace package::macos::installer {

void reached(std::string_view step);

}  // namespace package::macos::installer
