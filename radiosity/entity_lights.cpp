// Reading the lights of a map's entities into records whose formulas need no
// more look-ups. The formulas of every kind are on the page below; the
// stage that shoots them is in entity_lighting.cpp.
#include "radiosity/entity_lights.h"

#include "radiosity/light_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace vexra {

// How entity lights light a patch
// -------------------------------
// The keys are those level editors write, read as their public entity
// documentation describes them. Two conventions exist for a light's value:
//   Q: "light" "N" with "_color" "r g b" (0..1, or 0..255 when any part is
//      above 1), default 300 and white;
//   H: "_light" "R G B B" (colour 0..255, brightness B; "_light" wins over
//      "light" when both are given; three numbers are a colour of
//      brightness 200, the editors' default).
// The form of the value decides: one number is Q, three or four are H.
// Every result is in texel units (a channel of a light map is 0..255). Q
// values are on a scale twice as bright: its tools' documented default
// brightness range is 0.5 (their "-range" option), so G = 0.5 for Q and
// G = 1 for H.
//
// For a patch at P with unit normal n, a light at L, d = |L - P| (at least
// 1), w = (L - P) / d and cos = n . w:
//   contribution_k = S * G * f(d) * a(cos) * s(P) * colour_k
// with S the --light-scale factor, G the gain above, colour_k the light's channel (0..1), and
//   f(d), the falloff, by convention (REF = 128 units):
//     Q, "delay" 0 (default): B - d * wait, down to 0 ("wait" default 1:
//        the light reaches B / wait units); with "_falloff" F > 0 instead
//        B * (1 - d / F), down to 0 ("wait" then plays no part)
//     Q, "delay" 1: B * REF / (d * wait)             (1/x)
//     Q, "delay" 2: B * REF^2 / (d * wait)^2         (1/x^2)
//     Q, "delay" 3: B                                (no falloff)
//     Q, "delay" 4: B, and not added: the patch's light is raised to it
//        where it is lower ("local minlight"; no angle term)
//     Q, "delay" 5: B * REF^2 / (REF + d * wait)^2   (1/x^2 without the
//        bright core near the light)
//     H, "_falloff" 0 (default) or 2: B * REF^2 / (d * fade)^2
//     H, "_falloff" 1: B * REF / (d * fade)
//     with "_fade" default 1. A negative B takes light away (the sign of B
//     is kept; the linear forms fall toward 0 from either side).
//   a(cos), the angle of incidence: 0 when cos <= 0 (the patch faces away);
//     else (1 - A) + A * cos with A = "_anglescale" ("_anglesense"), default
//     0.5, for Q, and A = 1 (cos) for H.
//   s(P), the spotlight cone, 1 for point lights. A light is a spot when it
//     is a "light_spot", or has "target" (the beam points at the entity with
//     that "targetname") or, for Q, "mangle". Direction: "target", else
//     "mangle" (Q: yaw pitch roll), else yaw from "angles" (pitch yaw roll)
//     or "angle", and pitch from "pitch" or else from "angles"; pitch 90 is
//     straight up, -90 straight down. With c = cos of the angle between the
//     beam and P - L: s = 1 inside the inner cone, 0 outside the outer one,
//     (c - cos outer) / (cos inner - cos outer) between. Cones, as angles
//     from the beam: H: "_cone" (inner, default 30) and "_cone2" (outer,
//     default 45); Q: half of "angle" (default 40) outside and half of
//     "_softangle" inside (default 0: a hard edge).
// A contribution below GATE (0.1) in magnitude counts as none; that bounds
// each light's reach. Every other one is confirmed by the line-of-sight
// test from L to P, and the sums of a patch, in light order, are added to
// its light once, truncated, with the limit of 255 (and never below 0 from
// a negative light).
//
// The sun ("light_environment", H form, direction from "pitch"/"angles" as
// a spot's, the direction the light travels): a patch whose normal faces
// the sun (cos = n . toward-sun > 0) gets S * B * cos * colour_k when the
// ray from P toward the sun first leaves the level through a sky face
// (texture name beginning with "sky", any case): the nearest sky face the
// ray meets from its front, confirmed by the line-of-sight test from P to
// just before the point where the ray meets it.
//
// Lights with spawn flag 1 ("start off" / "initially dark") are left out:
// the light maps hold the level as it starts. Worldspawn "_minlight" (or
// "light" there) M > 0: after the bounce, every channel of every
// non-emitting patch is at least M.

namespace {

constexpr double DEFAULT_Q_BRIGHTNESS = 300.0;
constexpr double DEFAULT_H_BRIGHTNESS = 200.0;
constexpr double DEFAULT_ANGLE_SCALE = 0.5;
constexpr double Q_GAIN = 0.5;
constexpr double DEFAULT_Q_CONE = 40.0;  // full angle
constexpr double DEFAULT_H_INNER = 30.0;
constexpr double DEFAULT_H_OUTER = 45.0;
constexpr double DEGREES = 3.14159265358979323846 / 180.0;

// The numbers of a value, up to the first word that is not one.
std::vector<double> Numbers(std::string_view text) {
    std::vector<double> numbers;
    size_t at = 0;
    while (true) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at == text.size()) break;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        double number = 0.0;
        const char* first = text.data() + at;
        if (*first == '+') ++first;
        const auto [stop, error] = std::from_chars(first, text.data() + end, number);
        if (error != std::errc() || stop != text.data() + end || !std::isfinite(number)) break;
        numbers.push_back(number);
        at = end;
    }
    return numbers;
}

std::optional<double> Number(const MapEntity& entity, std::string_view key) {
    const std::optional<std::string_view> value = entity.Value(key);
    if (!value) return std::nullopt;
    const std::vector<double> numbers = Numbers(*value);
    if (numbers.empty()) return std::nullopt;
    return numbers.front();
}

// atoi: an optional sign and the digits that follow, 0 without digits; as
// the light table reads its numbers.
int32_t LeadingInt(std::string_view word) {
    size_t at = 0;
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
    int64_t value = 0;
    while (at < word.size() && word[at] >= '0' && word[at] <= '9') {
        value = std::min<int64_t>(value * 10 + (word[at++] - '0'), int64_t{1} << 31);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

bool IsLightClass(const std::string& name) {
    if (name == "light") return true;
    // light_surface is a compiler's template for texture lights, not a light.
    return name.rfind("light_", 0) == 0 && name != "light_environment" && name != "light_surface";
}

bool StartsDark(const MapEntity& entity) {
    const std::optional<double> flags = Number(entity, "spawnflags");
    return flags && (static_cast<int64_t>(*flags) & 1) != 0;
}

std::optional<Vector3> Origin(const MapEntity& entity) {
    std::optional<Vector3> origin;
    for (const auto& [key, text] : entity.keys)
        if (key == "origin") origin = ParseMapPoint(text);
    return origin;
}

// The unit vector of yaw and pitch (degrees; pitch 90 up) in the loader's
// frame: map (x, y, z) = (cos p cos y, cos p sin y, sin p), z and y swapped.
Vector3 DirectionOf(double yaw, double pitch) {
    const double x = std::cos(pitch * DEGREES) * std::cos(yaw * DEGREES);
    const double y = std::cos(pitch * DEGREES) * std::sin(yaw * DEGREES);
    const double z = std::sin(pitch * DEGREES);
    return Vector3(static_cast<float>(x), static_cast<float>(z), static_cast<float>(y));
}

// Yaw and pitch from "pitch", "angles" and "angle" (see the page above).
Vector3 AnglesDirection(const MapEntity& entity) {
    double yaw = 0.0;
    double pitch = 0.0;
    if (const std::optional<std::string_view> angles = entity.Value("angles")) {
        const std::vector<double> numbers = Numbers(*angles);
        if (numbers.size() >= 2) {
            pitch = numbers[0];
            yaw = numbers[1];
        }
    } else if (const std::optional<double> angle = Number(entity, "angle")) {
        // The editors' shorthands for straight up and straight down.
        if (*angle == -1.0) pitch = 90.0;
        else if (*angle == -2.0) pitch = -90.0;
        else yaw = *angle;
    }
    if (const std::optional<double> value = Number(entity, "pitch")) pitch = *value;
    return DirectionOf(yaw, pitch);
}

std::optional<Vector3> Normalised(Vector3 v) {
    const double length = std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y +
                                    static_cast<double>(v.z) * v.z);
    if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
    return Vector3(static_cast<float>(v.x / length), static_cast<float>(v.y / length),
                   static_cast<float>(v.z / length));
}

std::string At(const MapEntity& entity) {
    return "the " + entity.className + " at line " + std::to_string(entity.line);
}

struct LightValueRead {
    bool halfLifeForm = false;  // the H form
    double colour[3] = {1, 1, 1};
    double brightness = DEFAULT_Q_BRIGHTNESS;
};

// The light's value and colour in either form; empty (with a problem line)
// when the value is there but not numbers.
std::optional<LightValueRead> ReadValue(const MapEntity& entity, std::vector<std::string>& problems) {
    LightValueRead read;
    std::optional<std::string_view> text = entity.Value("_light");
    const char* key = "_light";
    if (!text) {
        text = entity.Value("light");
        key = "light";
    }
    if (text) {
        const std::vector<double> numbers = Numbers(*text);
        if (numbers.empty()) {
            problems.push_back("Warning: " + At(entity) + " has \"" + key + "\" \"" + std::string(*text) +
                               "\", which is not a light value; the light is left out.");
            return std::nullopt;
        }
        if (numbers.size() >= 3) {
            read.halfLifeForm = true;
            for (int k = 0; k < 3; ++k) read.colour[k] = numbers[static_cast<size_t>(k)] / 255.0;
            read.brightness = numbers.size() >= 4 ? numbers[3] : DEFAULT_H_BRIGHTNESS;
            return read;
        }
        read.brightness = numbers[0];
    }
    if (const std::optional<std::string_view> colour = entity.Value("_color")) {
        const std::vector<double> numbers = Numbers(*colour);
        if (numbers.size() >= 3) {
            const bool bytes = numbers[0] > 1.0 || numbers[1] > 1.0 || numbers[2] > 1.0;
            for (int k = 0; k < 3; ++k) read.colour[k] = numbers[static_cast<size_t>(k)] / (bytes ? 255.0 : 1.0);
        } else {
            problems.push_back("Warning: " + At(entity) + " has \"_color\" \"" + std::string(*colour) +
                               "\", not three numbers; the light is white.");
        }
    }
    return read;
}

// Yaw/pitch of a mangle ("yaw pitch roll").
std::optional<Vector3> MangleDirection(const MapEntity& entity) {
    const std::optional<std::string_view> mangle = entity.Value("mangle");
    if (!mangle) return std::nullopt;
    const std::vector<double> numbers = Numbers(*mangle);
    if (numbers.size() < 2) return std::nullopt;
    return DirectionOf(numbers[0], numbers[1]);
}

double PositiveOr(std::optional<double> value, double fallback) {
    return value && *value > 0.0 ? *value : fallback;
}

}  // namespace

EntityLightSet ReadEntityLights(const std::vector<MapEntity>& entities) {
    EntityLightSet set;
    std::unordered_map<std::string, Vector3> named;
    for (const MapEntity& entity : entities) {
        const std::optional<std::string_view> name = entity.Value("targetname");
        const std::optional<Vector3> origin = Origin(entity);
        if (name && origin) named.emplace(std::string(*name), *origin);
    }

    for (const MapEntity& entity : entities) {
        if (entity.className == "worldspawn") {
            std::optional<double> level = Number(entity, "_minlight");
            if (!level) level = Number(entity, "light");
            if (level && *level > 0.0) set.minimumLight = *level;
            continue;
        }
        if (entity.className == "info_texlights") {
            for (const auto& [key, text] : entity.keys) {
                if (key == "classname" || key == "origin" || key == "angles" || key == "angle" ||
                    key == "targetname" || key == "spawnflags" || key.rfind("_tb_", 0) == 0)
                    continue;
                const std::vector<std::string_view> words = Words(text);
                if (words.size() < 4) {
                    set.problems.push_back("Warning: " + At(entity) + " has \"" + key + "\" \"" + text +
                                           "\", not four numbers (red green blue intensity); it is not applied.");
                    continue;
                }
                TextureLightRecord record;
                record.name = key;
                record.light.red = LeadingInt(words[0]);
                record.light.green = LeadingInt(words[1]);
                record.light.blue = LeadingInt(words[2]);
                record.light.intensity = LeadingInt(words[3]);
                set.textureLights.push_back(record);
            }
            continue;
        }
        const bool sun = entity.className == "light_environment";
        if (!sun && !IsLightClass(entity.className)) continue;
        if (StartsDark(entity)) {
            ++set.startDark;
            continue;
        }
        const std::optional<Vector3> origin = Origin(entity);
        if (!origin && !sun) {
            set.problems.push_back("Warning: " + At(entity) + " has no \"origin\" of three numbers; it is left out.");
            continue;
        }
        const std::optional<LightValueRead> value = ReadValue(entity, set.problems);
        if (!value) continue;

        // The beam or the sunlight's direction of travel.
        std::optional<Vector3> direction;
        if (const std::optional<std::string_view> target = entity.Value("target"); target && origin) {
            const auto found = named.find(std::string(*target));
            if (found != named.end()) {
                direction = Normalised(Subtract(found->second, *origin));
            } else if (entity.className == "light_spot") {
                set.problems.push_back("Warning: " + At(entity) + " points at \"" + std::string(*target) +
                                       "\", which no entity with an origin is named; its angles are used.");
            }
        }
        if (!direction && !value->halfLifeForm) direction = MangleDirection(entity);
        if (!direction && (sun || entity.className == "light_spot")) direction = AnglesDirection(entity);

        if (sun) {
            SunLight light;
            light.towardSun = direction ? Vector3(-direction->x, -direction->y, -direction->z) : Vector3(0, 1, 0);
            for (int k = 0; k < 3; ++k) light.colour[k] = value->colour[k];
            light.brightness = value->brightness;
            light.line = entity.line;
            set.suns.push_back(light);
            continue;
        }

        PointLight light;
        light.position = *origin;
        for (int k = 0; k < 3; ++k) light.colour[k] = value->colour[k];
        light.brightness = value->brightness;
        light.line = entity.line;
        if (value->halfLifeForm) {
            light.angleScale = 1.0;
            light.scale = PositiveOr(Number(entity, "_fade"), 1.0);
            const std::optional<double> falloff = Number(entity, "_falloff");
            light.falloff = falloff && *falloff == 1.0 ? LightFalloff::Inverse : LightFalloff::InverseSquare;
        } else {
            light.gain = Q_GAIN;
            std::optional<double> angleScale = Number(entity, "_anglescale");
            if (!angleScale) angleScale = Number(entity, "_anglesense");
            light.angleScale = std::clamp(angleScale.value_or(DEFAULT_ANGLE_SCALE), 0.0, 1.0);
            light.scale = PositiveOr(Number(entity, "wait"), 1.0);
            const int delay = static_cast<int>(Number(entity, "delay").value_or(0.0));
            switch (delay) {
                case 1: light.falloff = LightFalloff::Inverse; break;
                case 2: light.falloff = LightFalloff::InverseSquare; break;
                case 3: light.falloff = LightFalloff::None; break;
                case 4: light.falloff = LightFalloff::LocalMinimum; break;
                case 5: light.falloff = LightFalloff::InverseSquareSoft; break;
                default: {
                    if (delay != 0)
                        set.problems.push_back("Warning: " + At(entity) + " has \"delay\" " + std::to_string(delay) +
                                               ", not a falloff of 0 to 5; it falls off linearly.");
                    const std::optional<double> distance = Number(entity, "_falloff");
                    if (distance && *distance > 0.0) {
                        light.falloff = LightFalloff::LinearToDistance;
                        light.falloffDistance = *distance;
                    } else {
                        light.falloff = LightFalloff::Linear;
                    }
                }
            }
        }
        if (direction) {
            light.spot = true;
            light.direction = *direction;
            double inner = 0.0;
            double outer = 0.0;
            if (value->halfLifeForm) {
                inner = Number(entity, "_cone").value_or(DEFAULT_H_INNER);
                outer = Number(entity, "_cone2").value_or(DEFAULT_H_OUTER);
            } else {
                outer = PositiveOr(Number(entity, "angle"), DEFAULT_Q_CONE) / 2.0;
                inner = Number(entity, "_softangle").value_or(0.0) / 2.0;
                if (inner <= 0.0) inner = outer;
            }
            outer = std::clamp(outer, 0.0, 180.0);
            inner = std::clamp(inner, 0.0, outer);
            light.cosInner = std::cos(inner * DEGREES);
            light.cosOuter = std::cos(outer * DEGREES);
        }
        set.points.push_back(light);
    }
    return set;
}

LightCounts CountEntityLights(const std::vector<MapEntity>& entities) {
    const EntityLightSet set = ReadEntityLights(entities);
    LightCounts counts;
    for (const PointLight& light : set.points) ++(light.spot ? counts.spots : counts.points);
    counts.suns = static_cast<int32_t>(set.suns.size());
    counts.textureLights = static_cast<int32_t>(set.textureLights.size());
    counts.startDark = set.startDark;
    return counts;
}

std::string DescribeLightCounts(const LightCounts& counts) {
    std::string text;
    auto add = [&](int32_t count, const char* one, const char* many) {
        if (count == 0) return;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + (count == 1 ? one : many);
    };
    add(counts.points, "point light", "point lights");
    add(counts.spots, "spotlight", "spotlights");
    add(counts.suns, "sun", "suns");
    add(counts.textureLights, "texture light", "texture lights");
    if (counts.startDark > 0)
        text += " (" + std::to_string(counts.startDark) +
                (counts.startDark == 1 ? " light starts dark and is" : " lights start dark and are") +
                " left out)";
    return text;
}

int32_t ApplyTextureLights(TextureTable& textures, const std::vector<TextureLightRecord>& records) {
    int32_t found = 0;
    for (const TextureLightRecord& record : records) {
        if (TextureEntry* entry = FindTextureEntry(textures, record.name.c_str())) {
            entry->light = record.light;
            ++found;
        }
    }
    return found;
}

void ScaleEntityLights(EntityLightSet& lights, double scale) {
    for (PointLight& light : lights.points) light.brightness *= scale;
    for (SunLight& sun : lights.suns) sun.brightness *= scale;
}

}  // namespace vexra
