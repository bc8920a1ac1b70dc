/*
 * Keeps one table of preset compile settings and walks it in two ways, to write the presets that
 * the caller has not overridden into a CompileSettings and to join their texts into one line, so a
 * new row reaches both.
 */
#include "app/as_designed.h"

#include <array>

#include "mapinput/map_entities.h"

namespace vexra {

namespace {

const std::array<DesignPart, 10> PARTS = {{
    {"--with-groups", "--with-groups", [](CompileSettings& s) { s.load.withGroups = true; }},
    {"--skip-tool-brushes", "--skip-tool-brushes", [](CompileSettings& s) { s.load.skipToolBrushes = true; }},
    {"--skip-open-brushes", "--skip-open-brushes", [](CompileSettings& s) { s.load.skipOpenBrushes = true; }},
    {"--start --start-entity", "--start-entity auto",
     [](CompileSettings& s) {
         s.startEntity = std::string(AUTO_START_CLASS);
         s.startFallsBack = true;
     }},
    {"--fit-level", "--fit-level", [](CompileSettings& s) { s.load.fitLevel = true; }},
    {"--solid-brushes", "--solid-brushes", [](CompileSettings& s) { s.solidBrushes = true; }},
    {"--tree", "--tree scored", [](CompileSettings& s) { s.tree = TreeRule::Scored; }},
    {"--vis", "--vis beam", [](CompileSettings& s) { s.visMode = VisMode::Beam; }},
    {"--entity-lights", "--entity-lights", [](CompileSettings& s) { s.lighting.entityLights = true; }},
    {"--subdivide", "--subdivide 256", [](CompileSettings& s) { s.lighting.subdivide = 256.0f; }},
}};

}  // namespace

std::span<const DesignPart> AsDesignedParts() { return PARTS; }

void ApplyAsDesigned(CompileSettings& settings, const std::function<bool(std::string_view option)>& given) {
    for (const DesignPart& part : PARTS) {
        bool overridden = false;
        // Takes the names off the front one by one. "--start --start-entity" first yields
        // "--start" (the blank is at 7), then "--start-entity"; with no blank left, substr(0,
        // npos) takes the whole rest and the empty view ends the loop.
        std::string_view options = part.options;
        while (!options.empty() && !overridden) {
            const size_t end = options.find(' ');
            overridden = given(options.substr(0, end));
            options = end == std::string_view::npos ? std::string_view() : options.substr(end + 1);
        }
        // An overridden part leaves the settings untouched, so a value the caller stored before,
        // even false, survives.
        if (!overridden) part.apply(settings);
    }
}

std::string AsDesignedSummary() {
    std::string summary;
    for (const DesignPart& part : PARTS) {
        if (!summary.empty()) summary += ' ';
        // Joins the texts in `sets`, not the names in `options`: the start part reads
        // "--start-entity auto" here.
        summary += part.sets;
    }
    return summary;
}

}  // namespace vexra
