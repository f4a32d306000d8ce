// The long fail-open hunt, one process: runs rounds of the hunt and writes
// one tab-separated record per paint to standard output, for scripts/hunt to
// tally.
//
//   censoring_hunt [--size WxH] [--effects a,b] [--directions forward,reverse]
//                  [--kinds extreme,ordinary] [--pictures LIST] [--first-round N]
//                  [--dump DIR] [--presets] SEEDS ROUNDS
//
// --pictures paints over photographs instead of the pattern, in turn by round
// (picture_of_round): LIST is a comma-separated list of image files and
// folders (a folder stands for the pictures in it, by name), each decoded
// and fitted to the frame (load_picture). The same LIST repeats the same
// rounds.
// --dump writes every painted round's frame, source and judgement map as PNG files
// into DIR (for one round: --first-round R with ROUNDS 1); --presets writes
// every round's preset as a record of its own.
//
// SEEDS is a list like 1,2,5-8. Records:
//   paint <effect> <direction> <kind> <seed> <round> <layout> <painted 0/1>
//         <fail-open 0/1> <shown share> <milliseconds> <source: "pattern" or the picture>
//   fail  <effect> <direction> <kind> <seed> <round> <layout> <where> <preset> <error>
//         (a fail-open paint; <where> starts with "on <picture>: " over a picture)
//   failed <effect> <direction> <kind> <seed> <round> <layout> <error> (a paint that failed)
//   preset <effect> <direction> <kind> <seed> <round> <layout> <preset> (with --presets)
//   peak  <KiB>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hunt.hpp"

namespace {

using namespace quenvara::censoring::hunt;

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool number(std::string_view text, std::uint32_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool seeds_of(std::string_view text, std::vector<std::uint32_t>& seeds) {
  for (const std::string& part : split(text)) {
    const std::size_t dash = part.find('-');
    std::uint32_t first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!number(part, first)) return false;
      last = first;
    } else if (!number(std::string_view(part).substr(0, dash), first) ||
               !number(std::string_view(part).substr(dash + 1), last) || last < first) {
      return false;
    }
    for (std::uint32_t s = first; s <= last; ++s) seeds.push_back(s);
  }
  return !seeds.empty();
}

// Tabs and line breaks would break the records.
std::string field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int usage() {
  std::fputs(
      "usage: censoring_hunt [--size WxH] [--effects a,b] [--directions forward,reverse] "
      "[--kinds extreme,ordinary] [--pictures LIST] [--first-round N] [--dump DIR] [--presets] SEEDS ROUNDS\n",
      stderr);
  return 2;
}

// The files a picture list names, folders expanded to their files by name
// (hidden ones left out); an entry that is neither is kept, for its load to
// say so.
std::vector<std::string> picture_files(std::string_view list) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& entry : split(list)) {
    std::error_code error;
    if (!fs::is_directory(entry, error)) {
      files.push_back(entry);
      continue;
    }
    std::vector<std::string> inside;
    for (const fs::directory_entry& file : fs::directory_iterator(entry, error)) {
      if (file.is_regular_file(error) && !file.path().filename().string().starts_with(".")) {
        inside.push_back(file.path().string());
      }
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 480, height = 360;
  std::vector<std::string> effects(effect_names().begin(), effect_names().end());
  std::vector<Direction> directions{Direction::Forward, Direction::Reverse};
  std::vector<Kind> kinds{Kind::Extreme, Kind::Ordinary};
  std::uint32_t first_round = 0;
  std::string dump_dir;
  bool presets = false;
  std::string pictures;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16) return usage();
    } else if (arg == "--effects" && has_value) {
      effects = split(argv[++i]);
    } else if (arg == "--directions" && has_value) {
      directions.clear();
      for (const std::string& d : split(argv[++i])) {
        const auto parsed = parse_direction(d);
        if (!parsed) return usage();
        directions.push_back(*parsed);
      }
    } else if (arg == "--kinds" && has_value) {
      kinds.clear();
      for (const std::string& k : split(argv[++i])) {
        const auto parsed = parse_kind(k);
        if (!parsed) return usage();
        kinds.push_back(*parsed);
      }
    } else if (arg == "--pictures" && has_value) {
      pictures = argv[++i];
      if (pictures.empty()) return usage();
    } else if (arg == "--presets") {
      presets = true;
    } else if (arg == "--dump" && has_value) {
      dump_dir = argv[++i];
    } else if (arg == "--first-round" && has_value) {
      if (!number(argv[++i], first_round)) return usage();
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  std::vector<std::uint32_t> seeds;
  std::uint32_t rounds = 0;
  if (positional.size() != 2 || !seeds_of(positional[0], seeds) || !number(positional[1], rounds)) return usage();

  auto created = Hunter::create(width, height);
  if (!created.ok()) {
    std::fprintf(stderr, "censoring_hunt: %s\n", created.error().to_string().c_str());
    return 1;
  }
  Hunter& hunter = **created;
  if (!pictures.empty()) {
    std::vector<Picture> loaded;
    for (const std::string& file : picture_files(pictures)) {
      auto picture = load_picture(file, width, height);
      if (!picture.ok()) {
        std::fprintf(stderr, "censoring_hunt: %s\n", picture.error().to_string().c_str());
        return 1;
      }
      loaded.push_back(std::move(*picture));
    }
    if (loaded.empty()) {
      std::fprintf(stderr, "censoring_hunt: no pictures in %s\n", pictures.c_str());
      return 1;
    }
    auto used = hunter.use_pictures(std::move(loaded));
    if (!used.ok()) {
      std::fprintf(stderr, "censoring_hunt: %s\n", used.error().to_string().c_str());
      return 1;
    }
  }
  // Untimed rounds first: the first paints of a process compile programs and
  // load fonts, which would pass for slow paints.
  for (const std::string& effect : effects) {
    for (const Direction direction : directions) {
      for (std::uint32_t round = 0; round < 7; ++round) {
        if (!hunter.run(RoundKey{effect, direction, Kind::Ordinary, 0xFFFFFFFFu, round}).ok()) break;
      }
    }
  }
  for (const std::string& effect : effects) {
    for (const Direction direction : directions) {
      for (const Kind kind : kinds) {
        for (const std::uint32_t seed : seeds) {
          for (std::uint32_t round = first_round; round < first_round + rounds; ++round) {
            const RoundKey key{effect, direction, kind, seed, round};
            auto result = hunter.run(key);
            if (!result.ok()) {
              std::fprintf(stderr, "censoring_hunt: %s: %s\n", describe(key).c_str(),
                           result.error().to_string().c_str());
              return 1;
            }
            const RoundResult& r = *result;
            const std::string head = fmt::format("{}\t{}\t{}\t{}\t{}\t{}", effect, direction_name(direction),
                                                 kind_name(kind), seed, round, r.layout);
            std::fputs(fmt::format("paint\t{}\t{}\t{}\t{:.4f}\t{:.1f}\t{}\n", head, r.painted ? 1 : 0,
                                   r.fail_open ? 1 : 0, r.shown, r.milliseconds, field(r.source))
                           .c_str(),
                       stdout);
            if (presets) std::fputs(fmt::format("preset\t{}\t{}\n", head, field(r.preset)).c_str(), stdout);
            if (!r.painted && !r.error.empty()) {
              std::fputs(fmt::format("failed\t{}\t{}\n", head, field(r.error)).c_str(), stdout);
            }
            if (r.fail_open) {
              const std::string where = pictures.empty() ? r.where : "on " + r.source + ": " + r.where;
              std::fputs(fmt::format("fail\t{}\t{}\t{}\t{}\n", head, field(where), field(r.preset),
                                     field(r.error))
                             .c_str(),
                         stdout);
            }
            if (!dump_dir.empty() && r.painted) {
              const std::string prefix = fmt::format("{}/{}-{}-{}-{}-{}", dump_dir, effect, direction_name(direction),
                                                     kind_name(kind), seed, round);
              auto dumped = hunter.dump(prefix);
              if (!dumped.ok()) std::fprintf(stderr, "censoring_hunt: %s\n", dumped.error().to_string().c_str());
            }
            std::fflush(stdout);
          }
        }
      }
    }
  }
  std::fputs(fmt::format("peak\t{}\n", peak_rss_kib()).c_str(), stdout);
  return 0;
}
