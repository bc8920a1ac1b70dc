// Lights written in the map as entities: point lights and spotlights, the
// sun, and light-table records (info_texlights). ReadEntityLights turns the
// entities into records with every key already resolved; EntityLighting
// (entity_lighting.cpp) shoots them. The formulas are on the page at the
// top of entity_lights.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/vector.h"
#include "mapinput/light_value.h"
#include "mapinput/map_data.h"
#include "mapinput/map_entities.h"
#include "radiosity/light_table.h"

namespace vexra {

// How a light's brightness falls with the distance d (see entity_lights.cpp).
enum class LightFalloff {
    Linear,             // brightness - d * scale, down to 0
    LinearToDistance,   // brightness * (1 - d / distance), down to 0
    Inverse,            // brightness * REF / (d * scale)
    InverseSquare,      // brightness * REF^2 / (d * scale)^2
    InverseSquareSoft,  // brightness * REF^2 / (REF + d * scale)^2
    None,               // brightness at every distance
    LocalMinimum,       // no falloff, and a floor instead of a sum
};

struct PointLight {
    Vector3 position;            // the loader's frame
    double colour[3] = {1, 1, 1};  // each 0..1
    double brightness = 0;       // as written (see gain)
    double gain = 1;             // texel units per unit of the falloff's value
    LightFalloff falloff = LightFalloff::Linear;
    double scale = 1;            // "wait", or "_fade": the distance is multiplied by it
    double falloffDistance = 0;  // LightToDistance only
    double angleScale = 1;       // share of the brightness that follows the angle of incidence
    bool spot = false;
    Vector3 direction;           // spot only: unit vector along the beam
    double cosInner = 1;         // spot only: full brightness where cos(angle to the axis) >= this
    double cosOuter = 1;         // spot only: no light where cos(angle to the axis) <= this
    int32_t line = 0;            // the entity's line in the map file
};

struct SunLight {
    Vector3 towardSun;           // unit vector, the loader's frame
    double colour[3] = {1, 1, 1};
    double brightness = 0;
    int32_t line = 0;
};

// A record of info_texlights: a texture name and its light, as a light
// table writes it.
struct TextureLightRecord {
    std::string name;
    LightValue light;
};

struct EntityLightSet {
    std::vector<PointLight> points;  // file order
    std::vector<SunLight> suns;
    std::vector<TextureLightRecord> textureLights;  // file order; the last record of a name wins
    int32_t startDark = 0;           // lights with spawn flag 1, left out
    double minimumLight = 0;         // worldspawn "_minlight" or "light": a floor under every texel
    // Lines that warn of keys that cannot be read, each naming the entity's line.
    std::vector<std::string> problems;
};

// How many lights of each kind the map's entities give (for the load
// summary; before any is found in solid).
struct LightCounts {
    int32_t points = 0;        // "light" and the other classes of point lights, not spots
    int32_t spots = 0;         // "light_spot", and point lights with a beam
    int32_t suns = 0;          // "light_environment"
    int32_t textureLights = 0; // records of info_texlights entities
    int32_t startDark = 0;     // lights left out: they start dark
    int32_t Total() const { return points + spots + suns + textureLights; }
};

EntityLightSet ReadEntityLights(const std::vector<MapEntity>& entities);
LightCounts CountEntityLights(const std::vector<MapEntity>& entities);
// "3 point lights, 10 spotlights, 1 sun, 4 texture lights" (kinds with none
// left out); empty when there is no light.
std::string DescribeLightCounts(const LightCounts& counts);

// Writes the records into the texture entries they name (names compared
// exactly, as the light table compares them), so that a light table read
// afterwards overrides them record by record. Returns how many names were
// found.
int32_t ApplyTextureLights(TextureTable& textures, const std::vector<TextureLightRecord>& records);

// Every light's brightness times scale, the sun's too. (Texture lights join
// the light table and are scaled with it: ScaleLightTable.)
void ScaleEntityLights(EntityLightSet& lights, double scale);
// Every emitting texture's intensity times scale, rounded to the nearest
// integer; a texture whose intensity rounds to 0 no longer emits.
void ScaleLightTable(LightTable& table, double scale);

// Cuts every face of every reached leaf that is longer than size along its
// texture axes into pieces (SubdividePolygon), in place, each piece taking
// the face's place in its leaf; run after the visible sets and before the
// light maps. Returns how many faces were added; size 0 or less: none.
int32_t SubdivideLeafFaces(BspNode* root, const TexInfoTable& texInfos, float size);

// What the stage did, for its report lines and benchmarks.
struct EntityLightingReport {
    int32_t shot = 0;                       // point lights shot
    int32_t outside = 0;                    // point lights in solid or outside the level: skipped
    std::vector<Vector3> outsidePositions;  // the first few of them, the loader's frame
    int32_t skyFaces = 0;                   // faces the sun can shine through
    uint64_t sightTests = 0;
};

// Adds the light of every point light and sun to the patches of the
// reached leaves (see entity_lights.cpp for the formulas): a point light
// into the faces of its leaf's visible leaves, the sun into every face.
// The same light maps for every thread count (0: every core). Emitting
// patches (intensity not 0) receive nothing. Steps the current sink.
EntityLightingReport EntityLighting(BspNode* root, const EntityLightSet& lights, const TextureTable& textures,
                                    int threads = 0);
// Raises every channel of every non-emitting patch of the reached leaves to
// at least level.
void ApplyMinimumLight(BspNode* root, double level);

}  // namespace vexra
