// client-publish: builds the static update tree a tenant serves to the launcher, and makes the
// key pair that launcher updates are signed with.

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "common/text.h"
#include "platform/file.h"
#include "publish/publisher.h"
#include "publish/signing.h"
#include "publish/verify.h"

namespace {

using launcher::publish::PublishProgress;

// CLI::ExtrasError and the pre-check in main both end in CLI11's extras exit code; this text is
// for the first word, UNEXPECTED_ARGUMENTS_TEXT for words left over after parsing.
constexpr const char* UNKNOWN_COMMAND_TEXT =
    "client-publish: unknown command \"{}\"; the commands are publish, verify and keygen (see --help)\n";
// A list that goes live before its packages sends players to 404s.
constexpr const char* UPLOAD_ORDER_TEXT =
    "  copying to a CDN or object store: upload packages/, delta/, launcher/ and branding/ first, api/ last\n";
// Needed because CLI11 can be satisfied by a key option alone; see the check in main after
// parsing.
constexpr const char* VERIFY_WHAT_TEXT = "client-publish: verify needs --tree or --url\n";
constexpr const char* UNEXPECTED_ARGUMENTS_TEXT = "client-publish: not understood: {} (see --help)\n";

// Binary mebibytes with one decimal: 1572864 bytes print as "1.5 MiB", and anything under about 50
// KiB prints as "0.0 MiB".
std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// Redraws one line on the terminal at most ten times a second (and always for the last file).
class ProgressBar {
 public:
  // Takes no lock of its own. During a publish, PackagePool makes its first call before the
  // workers start and the later ones under its mutex, so drawn_ is not touched by two threads at
  // once.
  void operator()(const PublishProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    // The last call must get past the time limit below, otherwise the bar could stop short of 100%
    // and the closing line break would be missing.
    const bool last = p.files_done == p.files_total;
    if (!last && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    constexpr int WIDTH = 30;
    // Progress goes by bytes when they are known, else by file count, and an empty job counts as
    // complete, which avoids dividing by zero. With no byte total and 3 of 4 files done, share is
    // 0.75, so 22 of the 30 cells are filled and 75% is shown.
    const double share = p.bytes_total == 0 ? (p.files_total == 0 ? 1.0 : double(p.files_done) / double(p.files_total))
                                            : double(p.bytes_done) / double(p.bytes_total);
    const int filled = static_cast<int>(share * WIDTH);
    // The carriage return moves back to the start of the line so the next draw overwrites this
    // one; the line break is written after the last file alone.
    std::fprintf(stderr, "\r[%s%s] %3d%%  %zu/%zu files  %s/%s ",
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(WIDTH - filled), ' ').c_str(), static_cast<int>(share * 100),
                 p.files_done, p.files_total, mib(p.bytes_done).c_str(), mib(p.bytes_total).c_str());
    if (last) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::chrono::steady_clock::time_point drawn_{};
};

// Runs one publish and prints its summary. The exit code is 1 when publish_tree fails and 0
// otherwise, even when there are warnings.
int run_publish(const launcher::publish::PublishOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  ProgressBar bar;
  std::function<void(const PublishProgress&)> on_progress;
  // With stderr sent to a file or pipe the function stays empty, and PackagePool tests it before
  // calling. The lambda holds bar by reference, which works because publish_tree joins its workers
  // before it returns.
  if (::isatty(STDERR_FILENO)) on_progress = [&bar](const PublishProgress& p) { bar(p); };
  auto result = launcher::publish::publish_tree(options, on_progress);
  if (!result) {
    std::cerr << "client-publish: " << result.error() << "\n";
    return 1;
  }
  const auto& s = *result;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << fmt::format("published {} files ({}) into {} in {:.1f} s\n", s.files, mib(s.file_bytes),
                           options.out_dir.string(), seconds);
  std::cout << fmt::format("  packages built: {} ({} written), kept: {}, stale removed: {}\n", s.rebuilt.size(),
                           mib(s.package_bytes_written), s.kept, s.stale_removed);
  if (s.delta_files > 0) {
    std::cout << fmt::format("  delta files: {} listed, {} made ({} written), stale removed: {}\n", s.delta_files,
                             s.delta_built, mib(s.delta_bytes_written), s.delta_stale_removed);
  }
  if (s.removed_listed > 0)
    std::cout << fmt::format("  files listed as removed (launchers delete unchanged copies): {}\n", s.removed_listed);
  if (s.leftovers_removed > 0)
    std::cout << fmt::format("  temporary files of an interrupted publish removed: {}\n", s.leftovers_removed);
  if (s.times_kept > 0)
    std::cout << fmt::format("  unchanged files with new times, listed with their previous times: {}\n", s.times_kept);
  // Names are listed only when some packages were kept, since on a first publish every file is new
  // and the list would say nothing. With 25 rebuilt and 3 kept, ten names appear, followed by "...
  // and 15 more".
  constexpr std::size_t SHOWN = 10;
  for (std::size_t i = 0; i < s.rebuilt.size() && i < SHOWN && s.kept > 0; ++i)
    std::cout << "    new: " << s.rebuilt[i] << "\n";
  if (s.kept > 0 && s.rebuilt.size() > SHOWN)
    std::cout << fmt::format("    ... and {} more\n", s.rebuilt.size() - SHOWN);
  // The key shown may have been set by the launcher's signature or by the list's statement; main
  // passes the same --signing-key to both, so it is the same key either way.
  if (s.announcement_written) {
    std::cout << fmt::format("  launcher announced: {}{}{}\n", s.announced_version,
                             options.launcher && options.launcher->mandatory ? " (mandatory)" : "",
                             s.signing_public_key.empty() ? ", unsigned" : ", signed by " + s.signing_public_key);
  }
  if (s.list_version > 0) {
    std::cout << fmt::format("  file list signed: version {}, valid until {} (Unix time)\n", s.list_version,
                             s.list_expires);
  }
  if (s.bootstrap_written) std::cout << "  bootstrap document written\n";
  std::cout << UPLOAD_ORDER_TEXT;
  // Standard output is flushed before the warnings go to stderr, so they come after the summary
  // when both streams end up in one place.
  std::cout.flush();
  for (const std::string& w : s.warnings) std::cerr << "warning: " << w << "\n";
  return 0;
}

// CLI11 reports an unknown name by throwing OptionNotFound, so the exception is the ordinary "no"
// here and not a failure.
bool is_command(const CLI::App& app, const std::string& word) {
  try {
    return app.get_subcommand(word) != nullptr;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// A .pub file is the key's 64 digits and a line break; it is never large.
launcher::Result<std::string, std::string> read_public_key_file(const std::string& path) {
  constexpr uint64_t PUBLIC_KEY_FILE_LIMIT = 4096;
  auto bytes = launcher::platform::read_whole_file(path, PUBLIC_KEY_FILE_LIMIT);
  if (!bytes) return launcher::unexpected(fmt::format("cannot read {}: {}", path, bytes.error().message()));
  // Trimming drops the line break, which would otherwise become part of the key text. The digits
  // themselves are not checked here.
  return std::string(launcher::trim(*bytes));
}

// Checks a tree and reports on standard output. Notes leave the exit code alone; a single problem
// makes it 1, so a script can stop before an upload.
int run_verify(const launcher::publish::VerifyOptions& options) {
  using launcher::publish::VerifyProgress;
  ProgressBar bar;
  std::function<void(const VerifyProgress&)> on_progress;
  if (::isatty(STDERR_FILENO)) {
    // The bar is reused by passing package counts as file counts. The zero byte totals make
    // ProgressBar work out its share from the counts.
    on_progress = [&bar](const VerifyProgress& p) { bar(PublishProgress{p.packages_done, p.packages_total, 0, 0}); };
  }
  const auto report = launcher::publish::verify_tree(options, on_progress);
  for (const std::string& note : report.notes) std::cout << "note: " << note << "\n";
  for (const std::string& problem : report.problems) std::cout << "problem: " << problem << "\n";
  std::cout << fmt::format("{} packages checked, {} problem{}\n", report.packages_checked, report.problems.size(),
                           report.problems.size() == 1 ? "" : "s");
  return report.problems.empty() ? 0 : 1;
}

// Writes the key pair through write_key_pair and prints where it went; the content of the private
// key is never printed.
int run_keygen(const std::string& prefix) {
  auto hex = launcher::publish::write_key_pair(prefix);
  if (!hex) {
    std::cerr << "client-publish: " << hex.error() << "\n";
    return 1;
  }
  std::cerr << fmt::format("private key: {}.key (keep it secret)\npublic key:  {}.pub\n", prefix, prefix);
  // The public key is the one thing sent to standard output, so a script can capture it while the
  // explanations on stderr stay visible.
  std::cout << *hex << "\n";
  std::cerr << fmt::format("build the launcher with -DLAUNCHER_UPDATE_PUBLIC_KEY={}\n", *hex);
  return 0;
}

}  // namespace

// Declares the three commands, parses, then copies the given texts into the option structs.
// Exactly one command is required, which the dispatch after parsing relies on.
int main(int argc, char** argv) {
  CLI::App app{"Builds the static update tree the launcher reads"};
  app.require_subcommand(1);

  launcher::publish::PublishOptions options;
  // Paths and optional values are parsed into plain strings first, because an empty string has to
  // become an unset optional and not an empty path.
  std::string game, out, launcher_exe, launcher_version, signing_key, branding;
  bool mandatory = false;
  auto* publish = app.add_subcommand("publish", "Write or refresh the update tree from a game folder");
  publish->add_option("--game", game, "The game folder to publish")->required();
  publish->add_option("--out", out, "The tree to write (served as the tenant's base URL)")->required();
  publish
      ->add_option("--base-url", options.base_url,
                   "Address the tree is served from, e.g. https://cdn.example.net/tenant")
      ->required();
  auto* launcher_opt = publish->add_option("--launcher", launcher_exe, "Launcher executable to announce");
  auto* version_opt = publish->add_option(
      "--launcher-version", launcher_version,
      "Version of that launcher, e.g. 3.1.5; read from the launcher when left out, and must equal it");
  // The dependency runs one way: --launcher may stand alone, in which case the empty version tells
  // prepare_launcher to take the one built into the binary.
  version_opt->needs(launcher_opt);
  publish->add_flag("--mandatory", mandatory, "Users cannot decline this launcher update")->needs(launcher_opt);
  auto* signing_opt = publish->add_option(
      "--signing-key", signing_key, "Ed25519 private key (PEM): signs the file list's statement and the launcher");
  // A validity period means something only for a signed list, and read_inputs checks its range
  // only when a signing key is given.
  publish
      ->add_option("--valid-days", options.valid_days,
                   "Days the signed file list stays valid; publish again before then (default 30)")
      ->needs(signing_opt);
  publish->add_option("--branding", branding, "Branding file (JSON: name, title, logo, colors)");
  publish->add_option("--jobs", options.jobs, "Packages built at once (default: one per processor)");
  // The option is shown and typed in MiB while the struct holds bytes. The default is converted
  // here and the result back after parsing, so 8 becomes 8388608.
  uint64_t compact_list_above_mib = options.compact_list_above / (1024 * 1024);
  publish
      ->add_option("--compact-list-above-mib", compact_list_above_mib,
                   "Write the file list in its compact form when the usual one would be larger than this many MiB "
                   "(launchers read at most 10 MiB)")
      ->capture_default_str();
  // Stays a plain number beside no_delta; the two are merged after parsing, where --no-delta wins
  // over any size given.
  uint64_t delta_min_size = 1024 * 1024;
  bool no_delta = false;
  publish->add_option("--delta-min-size", delta_min_size,
                      "Files of at least this many bytes also get delta files, so launchers with an older copy fetch "
                      "only the changed parts (default: 1048576)");
  publish->add_flag("--no-delta", no_delta, "Write no delta files");
  std::string previous_list;
  publish->add_option("--previous-list", previous_list,
                      "A file list published before (e.g. the live one); files whose content it matches keep its "
                      "times, so launchers do not fetch them again; its statement beside it (.sig), when there "
                      "is one, gives the version the new statement must pass");

  launcher::publish::VerifyOptions verify_options;
  std::string verify_tree, verify_url, verify_base, verify_key, verify_key_file;
  auto* verify = app.add_subcommand("verify", "Check a published tree as launchers will meet it");
  auto* tree_opt = verify->add_option("--tree", verify_tree, "The tree's folder");
  auto* url_opt = verify->add_option("--url", verify_url, "The tenant's base address the tree is served at");
  verify->add_option("--base-url", verify_base, "With --tree: the address it is served at (default: from the list)")
      ->needs(tree_opt);
  auto* key_opt = verify->add_option("--public-key", verify_key,
                                     "The launchers' update key (64 hex digits, as LAUNCHER_UPDATE_PUBLIC_KEY): the "
                                     "announcement must be signed for it");
  auto* key_file_opt =
      verify->add_option("--public-key-file", verify_key_file, "The same key from the .pub file keygen writes");
  key_opt->excludes(key_file_opt);
  tree_opt->excludes(url_opt);
  // Three is the most that can be combined: --tree, --base-url and one of the two key options, as
  // the exclusions above rule out the other pairs.
  verify->require_option(1, 3);

  std::string prefix;
  auto* keygen = app.add_subcommand("keygen", "Make an Ed25519 key pair for signing launcher updates");
  keygen->add_option("--out", prefix, "Path prefix: writes <prefix>.key and <prefix>.pub")->required();

  // CLI11 answers an unknown command with "A subcommand is required"; name it instead.
  if (argc > 1 && argv[1][0] != '-' && !is_command(app, argv[1])) {
    // Only the first word is tested, and words starting with "-" are left to the parser, so --help
    // still works. The test must come after the subcommands are declared, or no command would be
    // known.
    std::cerr << fmt::format(UNKNOWN_COMMAND_TEXT, argv[1]);
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // CLI11 joins the unexpected words in reverse; list them as they were typed.
    std::string words;
    // The argument true makes CLI11 include words left over inside the subcommand, not just those
    // of the top level.
    for (const std::string& w : app.remaining(true)) words += (words.empty() ? "" : " ") + w;
    std::cerr << fmt::format(UNEXPECTED_ARGUMENTS_TEXT, words);
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
  } catch (const CLI::ParseError& e) {
    // Requests for help also arrive here as a ParseError; exit() prints the fitting text and
    // returns 0 for them. The handler for ExtrasError has to stand first because that type derives
    // from ParseError.
    return app.exit(e);
  }

  // An App converts to true once it was named on the command line. Since one command is required,
  // getting past both tests means publish.
  if (*keygen) return run_keygen(prefix);
  if (*verify) {
    if (!verify_tree.empty()) verify_options.tree = verify_tree;
    if (!verify_url.empty()) verify_options.url = verify_url;
    if (!verify_base.empty()) verify_options.tree_base_url = verify_base;
    // Giving just --public-key passes require_option(1, 3), so the lack of anything to check is
    // caught here.
    if (verify_tree.empty() && verify_url.empty()) {
      std::cerr << VERIFY_WHAT_TEXT;
      return static_cast<int>(CLI::ExitCodes::RequiredError);
    }
    if (!verify_key_file.empty()) {
      auto key = read_public_key_file(verify_key_file);
      if (!key) {
        std::cerr << fmt::format("client-publish: {}\n", key.error());
        return 1;
      }
      // Nothing typed is overwritten, since --public-key and --public-key-file exclude each other.
      verify_key = *key;
    }
    if (!verify_key.empty()) verify_options.public_key_hex = verify_key;
    return run_verify(verify_options);
  }

  options.compact_list_above = compact_list_above_mib * 1024 * 1024;
  options.game_dir = game;
  options.out_dir = out;
  // Without --launcher no release is set, and publish_tree leaves an announcement already in the
  // tree as it is.
  if (!launcher_exe.empty()) {
    launcher::publish::LauncherRelease release;
    release.executable = launcher_exe;
    release.version = launcher_version;
    release.mandatory = mandatory;
    // The one key given signs both the launcher announcement and, through options.signing_key
    // below, the file list's statement.
    if (!signing_key.empty()) release.signing_key = signing_key;
    options.launcher = release;
  }
  if (!signing_key.empty()) options.signing_key = signing_key;
  if (!branding.empty()) options.branding = branding;
  if (!previous_list.empty()) options.previous_list = previous_list;
  // An unset size switches delta files off in PackagePool::add_delta, while 0 would ask for them
  // for every file.
  options.delta_min_size = no_delta ? std::nullopt : std::optional<uint64_t>(delta_min_size);
  return run_publish(options);
}
