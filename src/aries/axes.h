#pragma once

// The controller's axes as the program keeps them: numbers 0 to Highest, one entry each in the
// tables of the controller link and of the request handling.
namespace Axes {

constexpr int Highest = 32;
constexpr int Count = Highest + 1;

} // namespace Axes
