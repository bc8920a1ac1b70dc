/*
 * Turns a compiled map into PNG pictures for the command line: a view through a camera, a grid of
 * its light maps, or both in one run. RunRenderCommand loads the map once, has ResolveCamera
 * settle the viewpoint, and hands each rendered image to WritePicture. Points typed by the user
 * are swapped into the loader's frame on the way in, and MapPoint swaps them back for messages, so
 * the user reads the same coordinates they typed.
 */
#include "mapinput/map_entities.h"
#include "app/cli/render_command.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "mapinput/map_data.h"
#include "output/compiled_map_reader.h"

namespace vexra {

namespace {

// A loader-frame point as map file coordinates: "(x y z)".
std::string MapPoint(Vector3 point) {
    const Vector3 file = SwapMapAxes(point);
    char text[96];
    // Adding 0.0 turns a negative zero into plain zero, so a coordinate prints as "0" and not
    // "-0".
    std::snprintf(text, sizeof text, "(%g %g %g)", file.x + 0.0, file.y + 0.0, file.z + 0.0);
    return text;
}

bool ParseDimension(std::string_view text, int32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "600x2" fails at its "x", and an empty text fails
    // as no number. A number outside the range has already been stored in value when this returns
    // false.
    return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= RENDER_MAX_SIZE;
}

bool WritePicture(const std::string& vxmPath, const std::string& pngPath, const RgbImage& image,
                  std::ostream& out, std::ostream& err) {
    std::string error;
    if (!WritePng(pngPath, image, error)) {
        err << "vexra render: " << pngPath << ": " << error << "\n";
        return false;
    }
    out << "Wrote " << pngPath << " (" << image.width << " x " << image.height << ") from " << vxmPath << "\n";
    return true;
}

}  // namespace

bool ParseImageSize(const std::string& text, int32_t& width, int32_t& height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    const std::string_view all(text);
    // "800x600" splits at index 3 into "800" and "600". The width may already be overwritten when
    // the height fails, so callers should use neither after false.
    return ParseDimension(all.substr(0, x), width) && ParseDimension(all.substr(x + 1), height);
}

bool ResolveCamera(const CompiledMap& map, const std::string& vxmPath, const RenderOptions& options,
                   Camera& camera, std::string& error) {
    Vector3 position;
    if (options.camera) {
        // An explicit position wins over a start entity; the map file is then not read at all.
        position = SwapMapAxes(*options.camera);
    } else if (!options.startEntity.empty()) {
        std::string mapPath = options.mapPath;
        if (mapPath.empty()) mapPath = std::filesystem::path(vxmPath).replace_extension("map").string();
        const std::optional<StartEntity> start = FindStartEntity(ReadMapEntities(mapPath), options.startEntity);
        if (!start) {
            error = (options.startEntity == AUTO_START_CLASS
                         ? "no player start (an entity of the classes " + PlayerStartClassList() + ") with an origin"
                         : "no entity of class \"" + options.startEntity + "\" with an origin") +
                    " in " + mapPath + " (give the map with --map)";
            return false;
        }
        // Unlike the typed positions, this origin is used without a swap, as it is taken to be in
        // the loader's frame already.
        position = start->origin;
    }

    if (options.lookAt) {
        camera.position = position;
        camera.lookAt = SwapMapAxes(*options.lookAt);
    } else {
        camera = DefaultCamera(map, position);
    }
    // Set after the branches, because DefaultCamera replaces the whole camera.
    camera.fieldOfView = options.fieldOfView;
    // Equal points would leave the view without a direction.
    if (!Differs(camera.position, camera.lookAt)) {
        error = "the camera looks at its own position " + MapPoint(camera.position);
        return false;
    }
    return true;
}

int RunRenderCommand(const std::string& path, const RenderOptions& options, std::ostream& out,
                     std::ostream& err) {
    if (options.output.empty() && options.atlas.empty()) {
        err << "vexra render: nothing to do: give -o for the view or --atlas for the light maps\n";
        return RENDER_EXIT_FAILED;
    }
    std::vector<uint8_t> bytes;
    CompiledMap map;
    std::optional<FormatError> failure = LoadCompiledMapBytes(path, bytes);
    // Parsing runs only when the bytes were loaded, so failure keeps the first error.
    if (!failure) failure = ReadCompiledMap(bytes, map);
    if (failure) {
        err << "vexra render: " << path << ": " << failure->Describe() << "\n";
        return RENDER_EXIT_FAILED;
    }

    if (!options.output.empty()) {
        RenderSettings settings;
        std::string error;
        if (!ResolveCamera(map, path, options, settings.camera, error)) {
            err << "vexra render: " << path << ": " << error << "\n";
            return RENDER_EXIT_FAILED;
        }
        settings.width = options.width;
        settings.height = options.height;
        settings.shading = options.shading;
        settings.nearestTexels = options.nearestTexels;
        out << "Camera at " << MapPoint(settings.camera.position) << " looking at "
            << MapPoint(settings.camera.lookAt) << " (map file coordinates)\n";
        if (!WritePicture(path, options.output, RenderCompiledMap(map, settings), out, err))
            return RENDER_EXIT_FAILED;
    }
    // Reached only if the view, when asked for, was written; a failure here leaves that picture on
    // disk.
    if (!options.atlas.empty()) {
        if (map.FaceCount() == 0) {
            err << "vexra render: " << path << ": no faces, so no light maps for an atlas\n";
            return RENDER_EXIT_FAILED;
        }
        if (!WritePicture(path, options.atlas, RenderLightMapAtlas(map), out, err)) return RENDER_EXIT_FAILED;
    }
    return RENDER_EXIT_OK;
}

}  // namespace vexra
