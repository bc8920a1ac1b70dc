// --as-designed: one option for an editor's compile profile that compiles a
// map as its designer means it. Both front ends apply the same parts (the
// dialog's "Compile as designed"), so one table holds them.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/compile_job.h"

namespace vexra {

// One part of --as-designed: the command-line options that set it by hand
// (given explicitly, any of them overrides the part) and what it sets.
struct DesignPart {
    std::string_view options;  // the overriding options, separated by blanks
    std::string_view sets;     // what the part sets, as --help and the README say it
    void (*apply)(CompileSettings& settings);
};

// Every part, in the order the README lists them.
std::span<const DesignPart> AsDesignedParts();

// Applies every part whose options `given` does not report as given.
void ApplyAsDesigned(CompileSettings& settings, const std::function<bool(std::string_view option)>& given);

// The parts as one line for --help: "--with-groups --skip-tool-brushes ...".
std::string AsDesignedSummary();

}  // namespace vexra
