/*
 * Writes test levels as map text. A Random supplies the placements, and a Writer turns boxes and
 * ramps into brush sides while counting both. GenerateLevel builds the shell, then the walls with
 * their doorways, then each room's contents, and wraps the brushes in a worldspawn entity. All
 * draws of a level come from one sequence, so adding, dropping or reordering a draw moves whatever
 * is placed after it for the same seed.
 */
#include "bench/level_generator.h"

#include <array>
#include <cstdio>
#include <vector>

#include "bench/split_mix.h"

namespace vexra::bench {

namespace {

using Point = std::array<long, 3>;  // file coordinates: x, y, z up

Point Sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The loader swaps the second and third coordinates; orientation is decided
// in its frame.
Point Internal(const Point& p) { return {p[0], p[2], p[1]}; }

Point Cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

long Dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Placement choices, the same sequence everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : m_mix(seed) {}
    uint64_t Next() { return m_mix.Next(); }
    // A multiple of step in [low, high].
    long Between(long low, long high, long step) {
        // Both ends count when the span is a multiple of step: Between(16, 48, 16) has count 3 and
        // gives 16, 32 or 48. high must not lie below low, since a count of 0 would make the
        // modulo divide by zero.
        const long count = (high - low) / step + 1;
        return low + static_cast<long>(Next() % static_cast<uint64_t>(count)) * step;
    }

private:
    SplitMix64 m_mix;
};

// Two texture axes with their offsets, then rotation and two scales. Each pair of axes lies in the
// plane of a side facing x, y or z respectively.
constexpr const char* AXES_X = "[ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1";
constexpr const char* AXES_Y = "[ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1";
constexpr const char* AXES_Z = "[ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1";

class Writer {
public:
    void BeginBrush() {
        m_text += "{\n";
        ++brushes;
    }
    void EndBrush() { m_text += "}\n"; }

    // A side through p0, p1, p2 whose plane normal, as the loader computes
    // it, points along outward.
    void Side(Point p0, Point p1, Point p2, const Point& outward, const std::string& texture,
              const std::string& axes) {
        const Point normal = Cross(Sub(Internal(p1), Internal(p0)), Sub(Internal(p2), Internal(p0)));
        // Swapping two points negates the normal but keeps the plane, so callers may list the
        // points in either order. Box's first two sides both yield a normal along -x: the -x side
        // keeps its order, the +x side is swapped. Only the sign counts, so outward needs no unit
        // length.
        if (Dot(normal, Internal(outward)) < 0) std::swap(p1, p2);
        char line[256];
        // Nine 64-bit numbers of up to 20 characters plus 21 of punctuation make 201, so the
        // buffer holds any three points. The texture and axes are appended outside it.
        std::snprintf(line, sizeof line, "( %ld %ld %ld ) ( %ld %ld %ld ) ( %ld %ld %ld ) ", p0[0], p0[1], p0[2],
                      p1[0], p1[1], p1[2], p2[0], p2[1], p2[2]);
        m_text += line + texture + " " + axes + "\n";
        ++sides;
    }

    // An axis-aligned box; textures per side: -x, +x, -y, +y, -z, +z.
    void Box(long x0, long y0, long z0, long x1, long y1, long z1, const std::array<std::string, 6>& textures,
             const std::array<std::string, 6>& axes = {AXES_X, AXES_X, AXES_Y, AXES_Y, AXES_Z, AXES_Z}) {
        // Each low coordinate must be below its high one, because the outward directions are fixed
        // per side.
        BeginBrush();
        Side({x0, y0, z0}, {x0, y1, z0}, {x0, y0, z1}, {-1, 0, 0}, textures[0], axes[0]);
        Side({x1, y0, z0}, {x1, y1, z0}, {x1, y0, z1}, {1, 0, 0}, textures[1], axes[1]);
        Side({x0, y0, z0}, {x1, y0, z0}, {x0, y0, z1}, {0, -1, 0}, textures[2], axes[2]);
        Side({x0, y1, z0}, {x1, y1, z0}, {x0, y1, z1}, {0, 1, 0}, textures[3], axes[3]);
        Side({x0, y0, z0}, {x1, y0, z0}, {x0, y1, z0}, {0, 0, -1}, textures[4], axes[4]);
        Side({x0, y0, z1}, {x1, y0, z1}, {x0, y1, z1}, {0, 0, 1}, textures[5], axes[5]);
        EndBrush();
    }

    void Box(long x0, long y0, long z0, long x1, long y1, long z1, const std::string& texture) {
        Box(x0, y0, z0, x1, y1, z1, {texture, texture, texture, texture, texture, texture});
    }

    // A wedge rising along +x from height z0 at x0 to z0 + h at x1.
    void Ramp(long x0, long x1, long y0, long y1, long z0, long h) {
        BeginBrush();
        Side({x1, y0, z0}, {x1, y1, z0}, {x1, y0, z0 + h}, {1, 0, 0}, "STONE", AXES_X);
        Side({x0, y0, z0}, {x1, y0, z0}, {x0, y0, z0 + h}, {0, -1, 0}, "STONE", AXES_Y);
        Side({x0, y1, z0}, {x1, y1, z0}, {x0, y1, z0 + h}, {0, 1, 0}, "STONE", AXES_Y);
        Side({x0, y0, z0}, {x1, y0, z0}, {x0, y1, z0}, {0, 0, -1}, "STONE", AXES_Z);
        // The outward direction is perpendicular to the slope's rise (x1 - x0, 0, h): for a ramp
        // 96 long and 16 high it is (-16, 0, 96). There are five sides, as the slope meets the
        // bottom at x0.
        Side({x0, y0, z0}, {x1, y0, z0 + h}, {x0, y1, z0}, {-h, 0, x1 - x0}, "RAMP", AXES_Z);
        EndBrush();
    }

    std::string Take() { return std::move(m_text); }

    int brushes = 0;
    int sides = 0;

private:
    std::string m_text;
};

}  // namespace

GeneratedLevel GenerateLevel(const LevelSettings& s) {
    Random random(s.seed);
    Writer out;
    const long W = s.roomSize, T = 16, H = s.roomHeight;
    const long Z0 = -32, Z1 = Z0 + H;  // floor top and ceiling bottom
    const long pitch = W + T;
    const long X0 = -W / 2, Y0 = -W / 2;  // room (0, 0) is centred on the origin
    // The inner faces of the far walls; the last room has no T after it. With two columns of 256,
    // pitch is 272 and X1 = -128 + 544 - 16 = 400.
    const long X1 = X0 + s.columns * pitch - T, Y1 = Y0 + s.rows * pitch - T;
    const long door = 64, doorTop = Z0 + 80;

    auto roomX = [&](int column) { return X0 + column * pitch; };
    auto roomY = [&](int row) { return Y0 + row * pitch; };

    // Floor, ceiling and the four outer walls.
    out.Box(X0 - T, Y0 - T, Z0 - T, X1 + T, Y1 + T, Z0, "FLOOR");
    out.Box(X0 - T, Y0 - T, Z1, X1 + T, Y1 + T, Z1 + T, "CEILING");
    out.Box(X0 - T, Y0 - T, Z0, X1 + T, Y0, Z1, "BRICK");
    out.Box(X0 - T, Y1, Z0, X1 + T, Y1 + T, Z1, "BRICK");
    out.Box(X0 - T, Y0, Z0, X0, Y1, Z1, "BRICK");
    out.Box(X1, Y0, Z0, X1 + T, Y1, Z1, "BRICK");

    // Walls between columns run the full height of a row, corners included;
    // each has a doorway at a random place.
    for (int column = 1; column < s.columns; ++column) {
        const long x = roomX(column) - T;
        for (int row = 0; row < s.rows; ++row) {
            // Rows after the first start T lower to fill the crossing with the row wall. With
            // rooms of 256, row 0 spans -128 to 128 and row 1 spans 128 to 400, leaving no gap.
            const long y0 = roomY(row) - (row > 0 ? T : 0), y1 = roomY(row) + W;
            // Keeps at least 16 units of wall on both sides of the doorway, which needs a room at
            // least 96 wide. The three boxes below are the wall before it, the wall after it and
            // the piece above it.
            const long d = random.Between(roomY(row) + 16, y1 - 16 - door, 16);
            out.Box(x, y0, Z0, x + T, d, Z1, "BRICK");
            out.Box(x, d + door, Z0, x + T, y1, Z1, "BRICK");
            out.Box(x, d, doorTop, x + T, d + door, Z1, "BRICK");
        }
    }
    // Walls between rows fill the space between the column walls.
    for (int row = 1; row < s.rows; ++row) {
        const long y = roomY(row) - T;
        for (int column = 0; column < s.columns; ++column) {
            const long x0 = roomX(column), x1 = roomX(column) + W;
            const long d = random.Between(x0 + 16, x1 - 16 - door, 16);
            out.Box(x0, y, Z0, d, y + T, Z1, "BRICK");
            out.Box(d + door, y, Z0, x1, y + T, Z1, "BRICK");
            out.Box(d, y, doorTop, d + door, y + T, Z1, "BRICK");
        }
    }

    for (int row = 0; row < s.rows; ++row) {
        for (int column = 0; column < s.columns; ++column) {
            const long x = roomX(column), y = roomY(row);
            // The player start stands at the origin, in the middle of this room; a pillar drawn at
            // (-16, -16) would enclose it.
            const bool first = row == 0 && column == 0;
            if (s.pillars && !first) {
                // One draw per statement fixes their order, which C++ leaves open between the
                // arguments of a call.
                const long px = random.Between(x + 64, x + W - 96, 16);
                const long py = random.Between(y + 64, y + W - 96, 16);
                std::array<std::string, 6> axes = {AXES_X, AXES_X, AXES_Y, AXES_Y, AXES_Z, AXES_Z};
                // Only the -y side is rotated. The angle is an extra draw, so switching rotations
                // on also changes the later placements.
                if (s.rotations) {
                    const long degrees = random.Between(15, 75, 15);
                    char rotated[96];
                    std::snprintf(rotated, sizeof rotated, "[ 1 0 0 0 ] [ 0 0 -1 0 ] %ld 1 1", degrees);
                    axes[2] = rotated;
                }
                out.Box(px, py, Z0, px + 32, py + 32, Z1, {"PILLAR", "PILLAR", "PILLAR", "PILLAR", "PILLAR", "PILLAR"},
                        axes);
            }
            if (s.slopes && !first) {
                // Against the room's south wall, clear of the pillar band.
                const long rx = random.Between(x + 16, x + W - 112, 16);
                out.Ramp(rx, rx + 96, y, y + 32, Z0, random.Between(16, 48, 16));
            }
            // Fixtures use no draws, so switching them off leaves the other brushes as they are.
            // Only the underside, texture index 4, glows; warm and cool alternate like a
            // chessboard.
            if (s.lights) {
                const long cx = x + W / 4, cy = y + W / 4;
                const char* light = (row + column) % 2 == 0 ? "LIGHT_WARM" : "LIGHT_COOL";
                out.Box(cx - 16, cy - 16, Z1 - 8, cx + 16, cy + 16, Z1, {"METAL", "METAL", "METAL", "METAL", light, "METAL"});
            }
        }
    }

    GeneratedLevel level;
    level.brushes = out.brushes;
    level.sides = out.sides;
    char header[160];
    std::snprintf(header, sizeof header, "{\n\"classname\" \"worldspawn\"\n\"message\" \"generated %dx%d, seed %llu\"\n",
                  s.columns, s.rows, static_cast<unsigned long long>(s.seed));
    level.map = header + out.Take() + "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n";
    // These names must match the fixture textures chosen above.
    level.rad = "LIGHT_WARM 255 220 170 60\nLIGHT_COOL 170 200 255 60\n";
    return level;
}

GeneratedLevel GenerateScatteredBoxes(int count, uint64_t seed) {
    Random random(seed);
    Writer out;
    for (int i = 0; i < count; ++i) {
        // Six draws per box in a fixed order: with the same seed, a larger count keeps the earlier
        // boxes and appends new ones.
        const long x0 = random.Between(-4096, 4080, 16);
        const long y0 = random.Between(-4096, 4080, 16);
        const long z0 = random.Between(-1024, 1008, 16);
        const long dx = random.Between(16, 128, 16);
        const long dy = random.Between(16, 128, 16);
        const long dz = random.Between(16, 128, 16);
        out.Box(x0, y0, z0, x0 + dx, y0 + dy, z0 + dz, "BOX");
    }
    GeneratedLevel level;
    level.brushes = out.brushes;
    level.sides = out.sides;
    level.map = "{\n\"classname\" \"worldspawn\"\n" + out.Take() + "}\n";
    return level;
}

}  // namespace vexra::bench
