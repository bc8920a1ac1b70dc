#include "output/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "geometry/polygon.h"
#include "radiosity/lighting.h"

namespace vexra {

namespace {

// The picture computes in double: the pixels do not need the compiler's
// float rounding, only the same result every run.
Vector3d Unit(Vector3d a) {
    const double length = Length(a);
    return length > 0.0 ? a * (1.0 / length) : Vector3d{};
}
bool Finite(Vector3d a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

// Points closer to the camera than this (along its view) are cut away.
constexpr double NEAR_DISTANCE = 0.05;
// Light-map brightness that lights a surface with its full colour; the
// lighting stages put most lit texels well below 255.
constexpr double LIT_FULL_BRIGHTNESS = 224.0;
// Checkers of the texture colour, in texture units along the face's axes.
constexpr double CHECKER_SIZE = 32.0;
constexpr double CHECKER_DARK = 0.86;

// A face ready to draw: its plane, its light-map frame and its colour.
struct FaceView {
    std::vector<Vector3d> vertices;
    Vector3d normal;
    double d = 0.0;          // Dot(normal, p) + d = 0 on the face
    Vector3d origin;               // light-map corner
    Vector3d uStep;                // one cell along U
    Vector3d vStep;
    double uStepSquared = 0.0;
    double vStepSquared = 0.0;
    const uint8_t* lightMap = nullptr;
    const TexInfo* texInfo = nullptr;
    double albedo[3] = {1.0, 1.0, 1.0};
    bool valid = false;
};

// A texture's flat colour: a hue from the name's FNV-1a hash, pale enough
// that light maps still read through it.
void TextureColour(const std::string& name, double colour[3]) {
    uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    const double hue = static_cast<double>(hash % 360u) / 60.0;
    const double saturation = 0.25;
    const double value = 0.88;
    const double chroma = value * saturation;
    const double x = chroma * (1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0));
    double r = 0.0, g = 0.0, b = 0.0;
    switch (static_cast<int>(hue)) {
        case 0: r = chroma, g = x; break;
        case 1: r = x, g = chroma; break;
        case 2: g = chroma, b = x; break;
        case 3: g = x, b = chroma; break;
        case 4: r = x, b = chroma; break;
        default: r = chroma, b = x; break;
    }
    const double m = value - chroma;
    colour[0] = r + m;
    colour[1] = g + m;
    colour[2] = b + m;
}

std::vector<FaceView> PrepareFaces(const CompiledMap& map) {
    std::vector<FaceView> views(map.faces.size());
    for (size_t f = 0; f < map.faces.size(); ++f) {
        const CompiledFace& face = map.faces[f];
        FaceView& view = views[f];
        Polygon polygon;
        for (const int32_t index : face.vertexIndices) polygon.vertices.push_back(map.vertices[static_cast<size_t>(index)]);
        if (polygon.VertexCount() < 3) continue;
        for (const Vector3& vertex : polygon.vertices) view.vertices.push_back(ToDouble(vertex));

        const FaceFrameResult frame = FaceFrame(polygon);
        view.normal = ToDouble(frame.N);
        view.d = -Dot(view.normal, view.vertices[0]);
        view.origin = ToDouble(frame.origin);
        view.uStep = ToDouble(frame.Ustep);
        view.vStep = ToDouble(frame.Vstep);
        view.uStepSquared = Dot(view.uStep, view.uStep);
        view.vStepSquared = Dot(view.vStep, view.vStep);
        view.lightMap = map.Texel(static_cast<int32_t>(f), 0, 0);
        if (face.texInfoIndex >= 0 && static_cast<size_t>(face.texInfoIndex) < map.texInfos.size())
            view.texInfo = &map.texInfos[static_cast<size_t>(face.texInfoIndex)];
        if (face.textureIndex >= 0 && static_cast<size_t>(face.textureIndex) < map.textures.size())
            TextureColour(map.textures[static_cast<size_t>(face.textureIndex)], view.albedo);
        view.valid = Finite(view.normal) && std::isfinite(view.d) && Length(view.normal) > 0.5;
    }
    return views;
}

// The light at a point of the face, 0 to 255 per channel: the texel whose
// cell holds the point, or the four nearest texel centres blended. Points
// off the rectangle (only by rounding) take the edge texels.
void LightAt(const FaceView& face, Vector3d point, bool nearest, double light[3]) {
    const Vector3d offset = point - face.origin;
    double s = face.uStepSquared > 0.0 ? Dot(offset, face.uStep) / face.uStepSquared : 0.0;
    double t = face.vStepSquared > 0.0 ? Dot(offset, face.vStep) / face.vStepSquared : 0.0;
    if (!std::isfinite(s)) s = 0.0;
    if (!std::isfinite(t)) t = 0.0;
    auto texel = [&face](int u, int v, int channel) {
        u = std::clamp(u, 0, 15);
        v = std::clamp(v, 0, 15);
        return static_cast<double>(face.lightMap[v * 48 + u * 3 + channel]);
    };
    if (nearest) {
        const int u = static_cast<int>(std::floor(std::clamp(s, 0.0, 15.999)));
        const int v = static_cast<int>(std::floor(std::clamp(t, 0.0, 15.999)));
        for (int c = 0; c < 3; ++c) light[c] = texel(u, v, c);
        return;
    }
    // Texel centres sit at (u + 0.5, v + 0.5) cells from the corner.
    const double fs = std::clamp(s, 0.0, 16.0) - 0.5;
    const double ft = std::clamp(t, 0.0, 16.0) - 0.5;
    const int u0 = static_cast<int>(std::floor(fs));
    const int v0 = static_cast<int>(std::floor(ft));
    const double a = fs - u0;
    const double b = ft - v0;
    for (int c = 0; c < 3; ++c) {
        const double top = texel(u0, v0, c) * (1.0 - a) + texel(u0 + 1, v0, c) * a;
        const double bottom = texel(u0, v0 + 1, c) * (1.0 - a) + texel(u0 + 1, v0 + 1, c) * a;
        light[c] = top * (1.0 - b) + bottom * b;
    }
}

// 1 or CHECKER_DARK: squares in the face's texture coordinates, so that
// surfaces of one texture still show their extent and orientation.
double Checker(const FaceView& face, Vector3d point) {
    if (!face.texInfo) return 1.0;
    const TexInfo& tex = *face.texInfo;
    const double uScale = tex.uScale != 0.0f ? tex.uScale : 1.0;
    const double vScale = tex.vScale != 0.0f ? tex.vScale : 1.0;
    const double s = Dot(point, ToDouble(tex.uAxis)) / uScale + tex.uOffset;
    const double t = Dot(point, ToDouble(tex.vAxis)) / vScale + tex.vOffset;
    if (!std::isfinite(s) || !std::isfinite(t)) return 1.0;
    const double cells = std::floor(s / CHECKER_SIZE) + std::floor(t / CHECKER_SIZE);
    return std::fmod(std::fabs(cells), 2.0) == 1.0 ? CHECKER_DARK : 1.0;
}

uint8_t ToByte(double value) { return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

void Shade(const FaceView& face, Vector3d point, const RenderSettings& settings, uint8_t* pixel) {
    double light[3];
    if (settings.shading == Shading::LightMapsOnly) {
        LightAt(face, point, settings.nearestTexels, light);
        for (int c = 0; c < 3; ++c) pixel[c] = ToByte(light[c]);
        return;
    }
    const double checker = Checker(face, point);
    if (settings.shading == Shading::Unlit) {
        // A fixed light from above and aside, only so that walls, floors
        // and ceilings of one texture stay apart.
        const Vector3d sun = Unit(Vector3d{0.3, 0.85, 0.45});
        const double shade = 0.62 + 0.38 * std::fabs(Dot(face.normal, sun));
        for (int c = 0; c < 3; ++c) pixel[c] = ToByte(255.0 * face.albedo[c] * checker * shade);
        return;
    }
    LightAt(face, point, settings.nearestTexels, light);
    for (int c = 0; c < 3; ++c)
        pixel[c] = ToByte(255.0 * face.albedo[c] * checker * light[c] / LIT_FULL_BRIGHTNESS);
}

struct View {
    Vector3d position;
    Vector3d forward;
    Vector3d right;
    Vector3d up;
    double tanX = 1.0;  // half the picture's width at distance 1
    double tanY = 1.0;
};

// The loader's frame mirrors the map file's (two axes swapped), so the
// right-hand side of the picture is Up x Forward here: that is what the map
// file's right-handed Forward x Up is once mapped back.
View MakeView(const RenderSettings& settings) {
    View view;
    view.position = ToDouble(settings.camera.position);
    view.forward = Unit(ToDouble(settings.camera.lookAt) - view.position);
    Vector3d worldUp{0.0, 1.0, 0.0};
    if (std::fabs(view.forward.y) > 0.999999) worldUp = Vector3d{0.0, 0.0, 1.0};  // looking straight up or down
    view.right = Unit(Cross(worldUp, view.forward));
    view.up = Cross(view.forward, view.right);
    const double fov = std::clamp(static_cast<double>(settings.camera.fieldOfView), 1.0, 170.0);
    view.tanX = std::tan(fov * std::numbers::pi / 360.0);
    view.tanY = view.tanX * settings.height / settings.width;
    return view;
}

// Camera-space point: x right, y up, z along the view.
struct CameraPoint {
    double x, y, z;
};

// Keeps the part of the polygon at least NEAR_DISTANCE in front.
std::vector<CameraPoint> ClipNear(const std::vector<CameraPoint>& points) {
    std::vector<CameraPoint> out;
    for (size_t i = 0; i < points.size(); ++i) {
        const CameraPoint& a = points[i];
        const CameraPoint& b = points[(i + 1) % points.size()];
        const bool aIn = a.z >= NEAR_DISTANCE;
        const bool bIn = b.z >= NEAR_DISTANCE;
        if (aIn) out.push_back(a);
        if (aIn != bIn) {
            const double t = (NEAR_DISTANCE - a.z) / (b.z - a.z);
            out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, NEAR_DISTANCE});
        }
    }
    return out;
}

}  // namespace

RgbImage RenderCompiledMap(const CompiledMap& map, const RenderSettings& settings) {
    const int32_t width = std::max(1, settings.width);
    const int32_t height = std::max(1, settings.height);
    RgbImage image(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) std::copy(RENDER_BACKGROUND, RENDER_BACKGROUND + 3, image.At(x, y));

    RenderSettings sized = settings;
    sized.width = width;
    sized.height = height;
    const View view = MakeView(sized);
    if (!Finite(view.forward) || Length(view.forward) < 0.5) return image;
    const std::vector<FaceView> faces = PrepareFaces(map);

    const size_t pixelCount = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<double> depth(pixelCount, std::numeric_limits<double>::infinity());
    std::vector<int32_t> owner(pixelCount, -1);
    const double halfWidth = width * 0.5;
    const double halfHeight = height * 0.5;
    auto rayThrough = [&](double sx, double sy) {
        return view.forward + view.right * ((sx - halfWidth) / halfWidth * view.tanX) +
               view.up * ((halfHeight - sy) / halfHeight * view.tanY);
    };

    for (size_t f = 0; f < faces.size(); ++f) {
        const FaceView& face = faces[f];
        if (!face.valid) continue;
        const double side = Dot(face.normal, view.position) + face.d;
        if (!(side > 0.0)) continue;  // seen from behind or edge-on

        std::vector<CameraPoint> points;
        for (const Vector3d& vertex : face.vertices) {
            const Vector3d offset = vertex - view.position;
            points.push_back({Dot(offset, view.right), Dot(offset, view.up), Dot(offset, view.forward)});
        }
        points = ClipNear(points);
        if (points.size() < 3) continue;

        // Screen positions; pixel (x, y) has its centre at (x + 0.5, y + 0.5).
        std::vector<double> sx(points.size()), sy(points.size());
        double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
        for (size_t i = 0; i < points.size(); ++i) {
            sx[i] = halfWidth + points[i].x / points[i].z / view.tanX * halfWidth;
            sy[i] = halfHeight - points[i].y / points[i].z / view.tanY * halfHeight;
            minX = std::min(minX, sx[i]);
            maxX = std::max(maxX, sx[i]);
            minY = std::min(minY, sy[i]);
            maxY = std::max(maxY, sy[i]);
        }
        double area = 0.0;
        for (size_t i = 0; i < points.size(); ++i) {
            const size_t j = (i + 1) % points.size();
            area += sx[i] * sy[j] - sx[j] * sy[i];
        }
        if (!(std::fabs(area) > 1e-12)) continue;
        const double orientation = area > 0.0 ? 1.0 : -1.0;

        const int32_t x0 = static_cast<int32_t>(std::clamp(std::floor(minX - 0.5), 0.0, width - 1.0));
        const int32_t x1 = static_cast<int32_t>(std::clamp(std::ceil(maxX - 0.5), 0.0, width - 1.0));
        const int32_t y0 = static_cast<int32_t>(std::clamp(std::floor(minY - 0.5), 0.0, height - 1.0));
        const int32_t y1 = static_cast<int32_t>(std::clamp(std::ceil(maxY - 0.5), 0.0, height - 1.0));
        for (int32_t y = y0; y <= y1; ++y) {
            const double cy = y + 0.5;
            for (int32_t x = x0; x <= x1; ++x) {
                const double cx = x + 0.5;
                bool inside = true;
                for (size_t i = 0; i < points.size() && inside; ++i) {
                    const size_t j = (i + 1) % points.size();
                    const double edge = (sx[j] - sx[i]) * (cy - sy[i]) - (sy[j] - sy[i]) * (cx - sx[i]);
                    inside = edge * orientation >= 0.0;
                }
                if (!inside) continue;
                const double facing = Dot(face.normal, rayThrough(cx, cy));
                if (!(facing < 0.0)) continue;
                const double t = -side / facing;  // distance along the view axis
                const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
                if (t < depth[at]) {
                    depth[at] = t;
                    owner[at] = static_cast<int32_t>(f);
                }
            }
        }
    }

    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
            if (owner[at] < 0) continue;
            const Vector3d point = view.position + rayThrough(x + 0.5, y + 0.5) * depth[at];
            Shade(faces[static_cast<size_t>(owner[at])], point, sized, image.At(x, y));
        }
    }
    return image;
}

RgbImage RenderLightMapAtlas(const CompiledMap& map) {
    const int32_t count = map.FaceCount();
    if (count == 0) return RgbImage();
    int32_t columns = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    while (static_cast<int64_t>(columns) * columns < count) ++columns;
    const int32_t rows = (count + columns - 1) / columns;
    const int32_t tile = 16 * LIGHTMAP_ATLAS_SCALE;
    RgbImage image(columns * (tile + LIGHTMAP_ATLAS_GAP) + LIGHTMAP_ATLAS_GAP,
                   rows * (tile + LIGHTMAP_ATLAS_GAP) + LIGHTMAP_ATLAS_GAP);
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x) std::copy(RENDER_BACKGROUND, RENDER_BACKGROUND + 3, image.At(x, y));
    for (int32_t f = 0; f < count; ++f) {
        const int32_t left = LIGHTMAP_ATLAS_GAP + (f % columns) * (tile + LIGHTMAP_ATLAS_GAP);
        const int32_t top = LIGHTMAP_ATLAS_GAP + (f / columns) * (tile + LIGHTMAP_ATLAS_GAP);
        for (int32_t y = 0; y < tile; ++y)
            for (int32_t x = 0; x < tile; ++x) {
                const uint8_t* texel = map.Texel(f, x / LIGHTMAP_ATLAS_SCALE, y / LIGHTMAP_ATLAS_SCALE);
                std::copy(texel, texel + 3, image.At(left + x, top + y));
            }
    }
    return image;
}

std::optional<float> FreeDistance(const CompiledMap& map, Vector3 from, Vector3 direction) {
    const Vector3d origin = ToDouble(from);
    const Vector3d ray = ToDouble(direction);
    const double rayLength = Length(ray);
    if (!(rayLength > 0.0)) return std::nullopt;
    std::optional<double> nearest;
    for (const FaceView& face : PrepareFaces(map)) {
        if (!face.valid) continue;
        const double facing = Dot(face.normal, ray);
        if (facing == 0.0) continue;
        const double t = -(Dot(face.normal, origin) + face.d) / facing;
        if (!(t > 1e-6) || (nearest && t >= *nearest)) continue;
        const Vector3d point = origin + ray * t;
        bool inside = true;
        const size_t n = face.vertices.size();
        for (size_t i = 0; i < n && inside; ++i) {
            const Vector3d a = face.vertices[i];
            const Vector3d edge = face.vertices[(i + 1) % n] - a;
            // A little slack so that a ray along a seam between two faces
            // does not slip through.
            inside = Dot(Cross(edge, point - a), face.normal) >= -0.01 * Length(edge);
        }
        if (inside) nearest = t;
    }
    if (!nearest) return std::nullopt;
    return static_cast<float>(*nearest * rayLength);
}

std::optional<Vector3> LongestOpenDirection(const CompiledMap& map, Vector3 from) {
    std::optional<Vector3> best;
    float longest = -1.0f;
    for (int k = 0; k < OPEN_DIRECTION_PROBES; ++k) {
        // Angles counter-clockwise from +x as the map file sees them (x
        // east, its second axis north): (cos, sin) there is (cos, 0, sin)
        // here.
        const double angle = 2.0 * std::numbers::pi * k / OPEN_DIRECTION_PROBES;
        const Vector3 direction(static_cast<float>(std::cos(angle)), 0.0f, static_cast<float>(std::sin(angle)));
        const std::optional<float> distance = FreeDistance(map, from, direction);
        if (!distance) continue;
        if (*distance > longest) {
            longest = *distance;
            best = direction;
        }
    }
    return best;
}

Camera DefaultCamera(const CompiledMap& map, Vector3 position) {
    Camera camera;
    camera.position = position;
    if (const std::optional<Vector3> direction = LongestOpenDirection(map, position)) {
        camera.lookAt = position + *direction * 100.0f;
        return camera;
    }
    // Outside everything: look at the middle of what there is.
    bool any = false;
    Vector3 mins, maxs;
    for (const CompiledFace& face : map.faces) {
        for (const int32_t index : face.vertexIndices) {
            const Vector3 v = map.vertices[static_cast<size_t>(index)];
            mins = any ? Vector3(std::min(mins.x, v.x), std::min(mins.y, v.y), std::min(mins.z, v.z)) : v;
            maxs = any ? Vector3(std::max(maxs.x, v.x), std::max(maxs.y, v.y), std::max(maxs.z, v.z)) : v;
            any = true;
        }
    }
    const Vector3 centre = (mins + maxs) * 0.5f;
    camera.lookAt = any && Differs(centre, position) ? centre : position + Vector3(100.0f, 0.0f, 0.0f);
    return camera;
}

}  // namespace vexra
