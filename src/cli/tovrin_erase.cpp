// tovrin-erase: the erasure as a command. Binds every file to its path, then erases each with
// the program's engine (overwrite in place, read back past the cache, cut, delete, sync), and
// tells each file that was not erased, or whose erasure cannot be proven, with the reason.
// Folders with -r; a JSON report with --json; a dry run that writes nothing.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/BoundList.h"
#include "cli/EraseList.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Progress.h"
#include "cli/Signals.h"
#include "cli/Tree.h"
#include "erasure/EscapedText.h"
#include "erasure/Prediction.h"

namespace {

using cli::Options;
using cli::Tree;

// What the list's entries are besides their path: where a walk met them.
struct Entry {
    size_t folder = Tree::kNone;  // its folder in the tree, for a file met by -r
    dev_t device = 0;             // and what the walk saw there
    ino_t inode = 0;
    bool relative = false;  // given relative to the current folder, and so shown
};

struct Totals {
    size_t files = 0, erased = 0, unproven = 0, left = 0, declined = 0;
    int64_t bytesErased = 0;
    size_t linksRemoved = 0, linksLeft = 0, foldersRemoved = 0, foldersLeft = 0;
    size_t problems = 0;      // told by the walk: a folder not read, another file system
    bool syncFailed = false;  // a folder lost names but could not be synced

    int status(int signal) const {
        if (signal) return 128 + signal;
        if (left || linksLeft || foldersLeft || problems) return 1;
        return unproven || syncFailed ? 3 : 0;
    }
};

class Command {
public:
    explicit Command(const Options& options) : m_options(options) {}
    int run();

private:
    std::string shown(std::string_view path, bool relative) const {
        return std::string(relative ? path.substr(std::min(path.size(), m_absolute.prefixLength()))
                                    : path);
    }
    std::string shownEntry(size_t i) const { return shown(m_list.path(i), m_entries[i].relative); }
    std::string shownFolder(size_t f) const {
        return shown(m_tree.folders()[f].path, m_folderRelative[f]);
    }
    void diagnose(const std::string& shownPath, const std::string& reason);
    void say(const std::string& line);
    std::optional<int> collect();
    std::optional<int> add(const std::string& given);
    bool refused(int parent, const std::string& name, const std::string& given);
    void checkWalked();
    std::optional<int> ask();
    bool question(const std::string& text);
    // `otherNames`: of a dry run, the hard links the file has besides its listed name.
    void outcome(size_t index, const core::EraseResult& result, nlink_t otherNames = 0);
    void predict(size_t index);
    void finishTree();
    void json(const std::string& type, const std::string& shownPath, const std::string& fields);
    void summary(int status);

    const Options& m_options;
    cli::StopSignals m_stop;
    cli::Absolute m_absolute;
    cli::BoundList m_list;
    std::vector<Entry> m_entries;
    Tree m_tree;
    std::vector<bool> m_folderRelative;
    std::vector<bool> m_linkDeclined;
    std::unique_ptr<cli::ProgressLine> m_progress;
    Totals m_totals;
};

void Command::say(const std::string& line) {
    if (m_progress) m_progress->clear();
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void Command::diagnose(const std::string& shownPath, const std::string& reason) {
    if (m_progress) m_progress->clear();
    std::fflush(stdout);
    const std::string line = "tovrin-erase: '" + core::escapedText(shownPath) +
                             "': " + (m_options.dryRun ? "dry run: " : "") + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void Command::json(const std::string& type, const std::string& shownPath,
                   const std::string& fields) {
    say("{\"type\":\"" + type + "\",\"path\":" + cli::jsonName(shownPath) + ",\"path_base64\":\"" +
        cli::base64(shownPath) + "\",\"shown\":" + cli::jsonName(core::escapedText(shownPath)) +
        "," + fields + "}\n");
}

// Whether -r may erase the folder `name` in `parent`: never the root, the home folder, or a
// path that ends in . or .. (which would erase the folder it is given from).
bool Command::refused(int parent, const std::string& name, const std::string& given) {
    const auto tell = [&](const char* why) {
        std::fprintf(stderr,
                     "tovrin-erase: refusing to erase '%s' recursively: %s; nothing was erased\n",
                     core::escapedText(given).c_str(), why);
        return true;
    };
    if (name == "." || name == "..") return tell("it is '.' or '..'");
    struct stat st, root;
    if (::fstatat(parent, name.c_str(), &st, 0) != 0) return false;  // told when it is erased
    if (::stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino)
        return tell("it is the root folder '/'");
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) homes.emplace_back(home);
    if (const passwd* user = ::getpwuid(::getuid())) homes.emplace_back(user->pw_dir);
    for (const std::string& home : homes) {
        struct stat h;
        if (!home.empty() && ::stat(home.c_str(), &h) == 0 && h.st_dev == st.st_dev &&
            h.st_ino == st.st_ino)
            return tell("it is the home folder");
    }
    return false;
}

// Puts one operand on the list: a file as it is, a folder with -r as all it holds.
std::optional<int> Command::add(const std::string& given) {
    std::string path = m_absolute(given);
    const bool relative = !given.empty() && given[0] != '/';
    if (!m_options.recursive) {
        m_list.add(path);
        m_entries.push_back({Tree::kNone, 0, 0, relative});
        return std::nullopt;
    }
    // A trailing slash names the folder itself, never a link's target.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") {
        std::fprintf(stderr,
                     "tovrin-erase: refusing to erase '%s' recursively: it is the root "
                     "folder '/'; nothing was erased\n",
                     core::escapedText(given).c_str());
        return 2;
    }
    const size_t slash = path.find_last_of('/');
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int parent = slash == std::string::npos
                           ? -1
                           : ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (parent >= 0 && refused(parent, name, given)) {
        ::close(parent);
        return 2;
    }
    if (parent < 0 || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
        if (parent >= 0) ::close(parent);
        m_list.add(m_absolute(given));  // the engine tells what it is
        m_entries.push_back({Tree::kNone, 0, 0, relative});
        return std::nullopt;
    }
    const bool walked = m_tree.walk(
        parent, name, path, m_options.oneFileSystem,
        [&](std::string file, size_t folder, dev_t device, ino_t inode) {
            m_list.add(file);
            m_entries.push_back({folder, device, inode, relative});
        },
        [&](const std::string& at, const std::string& reason) {
            ++m_totals.problems;
            diagnose(shown(at, relative), reason);
        },
        [this] { return m_stop.received() != 0; });
    if (!walked) {
        ++m_totals.problems;
        diagnose(given, std::string("Could not open this folder: ") + std::strerror(errno) +
                            ". It is left in place.");
    }
    m_folderRelative.resize(m_tree.folders().size(), relative);
    return std::nullopt;
}

// Reads the operands from the command line or the list, and walks the folders of -r. A
// refused operand is a usage error: nothing is touched.
std::optional<int> Command::collect() {
    std::vector<std::string> given = m_options.files;
    if (m_options.filesFrom) {
        const bool input = *m_options.filesFrom == "-";
        const int fd =
            input ? STDIN_FILENO : ::open(m_options.filesFrom->c_str(), O_RDONLY | O_CLOEXEC);
        cli::BoundList read;
        const cli::Absolute asGiven(false);  // made absolute one by one, below
        const int error = fd < 0 ? errno : cli::readPaths(fd, m_stop, asGiven, read);
        if (!input && fd >= 0) ::close(fd);
        if (error) {
            std::fprintf(stderr,
                         "tovrin-erase: cannot read the list '%s': %s; nothing was erased\n",
                         core::escapedText(*m_options.filesFrom).c_str(), std::strerror(error));
            return 1;
        }
        for (size_t i = 0; i < read.size(); ++i) given.emplace_back(read.path(i));
    }
    for (const std::string& operand : given) {
        if (m_stop.received()) break;
        if (const std::optional<int> status = add(operand)) return status;
    }
    m_linkDeclined.assign(m_tree.links().size(), false);
    return std::nullopt;
}

// A file met by the walk must still be the one the path names when bound: otherwise something
// was swapped into the path between (a folder for a link), and the file is left alone.
void Command::checkWalked() {
    for (size_t i = 0; i < m_list.size(); ++i) {
        const Entry& entry = m_entries[i];
        const core::ListedFile& listed = m_list.listed(i);
        if (entry.folder == Tree::kNone || !listed.identity) continue;
        if (listed.identity->device != entry.device || listed.identity->inode != entry.inode) {
            m_list.drop(i);
            outcome(i, core::EraseResult(core::EraseStep::NotListed));
        }
    }
}

// Asks on the terminal; true for an answer that begins with y. A stopping signal ends the wait.
bool Command::question(const std::string& text) {
    std::fprintf(stderr, "tovrin-erase: %s ", text.c_str());
    std::fflush(stderr);
    std::string answer;
    for (;;) {
        cli::waitFor(STDIN_FILENO, m_stop);
        if (m_stop.received()) return false;
        char c;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        answer += c;
    }
    const size_t first = answer.find_first_not_of(" \t");
    return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

// -I asks once, -i for each file and link; all before the first file is touched.
std::optional<int> Command::ask() {
    size_t files = 0;
    for (size_t i = 0; i < m_list.size(); ++i) files += !m_list.dropped(i);
    if (m_options.ask == Options::Ask::Once &&
        (m_options.recursive || m_options.filesFrom || m_options.files.size() > 3)) {
        std::string what = "erase " + std::to_string(files) + (files == 1 ? " file" : " files");
        if (!m_tree.folders().empty())
            what += " and remove " + std::to_string(m_tree.folders().size()) + " folders";
        if (!question(what + "?")) return m_stop.received() ? 128 + m_stop.received() : 0;
    }
    if (m_options.ask != Options::Ask::Always) return std::nullopt;
    for (size_t i = 0; i < m_list.size() && !m_stop.received(); ++i) {
        if (m_list.dropped(i)) continue;
        if (question("erase '" + core::escapedText(shownEntry(i)) + "'?")) continue;
        m_list.drop(i);
        ++m_totals.declined;
        if (m_entries[i].folder != Tree::kNone) m_tree.keep(m_entries[i].folder, true);
    }
    for (size_t l = 0; l < m_tree.links().size() && !m_stop.received(); ++l) {
        const Tree::Link& link = m_tree.links()[l];
        const std::string path = shownFolder(link.folder) + "/" + link.name;
        if (question("remove symbolic link '" + core::escapedText(path) + "'?")) continue;
        m_linkDeclined[l] = true;
        m_tree.keep(link.folder, true);
    }
    if (m_stop.received()) return 128 + m_stop.received();
    return std::nullopt;
}

void Command::outcome(size_t index, const core::EraseResult& result, nlink_t otherNames) {
    const core::Outcome& row = core::outcomeOf(result.step);
    const core::ListedFile& listed = m_list.listed(index);
    const int64_t bytes = std::max<int64_t>(listed.size, 0);
    if (m_progress) m_progress->fileDone(bytes);
    // -f says nothing of a file that was not there.
    if (m_options.force && result.step == core::EraseStep::NoFile) return;
    const Entry& entry = m_entries[index];
    ++m_totals.files;
    if (!row.told) {
        ++m_totals.erased;
        m_totals.bytesErased += bytes;
    } else if (row.nameRemoved) {
        ++m_totals.unproven;
    } else {
        ++m_totals.left;
        if (entry.folder != Tree::kNone) m_tree.keep(entry.folder);
    }
    const std::string path = shownEntry(index);
    const std::string sentence =
        m_options.dryRun && !row.told ? "Would be erased." : core::describe(result);
    if (m_options.json) {
        const auto flag = [](bool b) { return b ? "true" : "false"; };
        json("file", path,
             "\"outcome\":\"" + cli::outcomeId(result.step) + "\",\"counts\":" + flag(!row.told) +
                 ",\"content_destroyed\":" + flag(row.contentDestroyed || !row.told) +
                 ",\"name_removed\":" + flag(row.nameRemoved) +
                 ",\"sentence\":" + cli::jsonName(sentence) +
                 ",\"bytes\":" + std::to_string(bytes) + ",\"dry_run\":" + flag(m_options.dryRun) +
                 (m_options.dryRun ? ",\"other_names\":" + std::to_string(otherNames) : ""));
    }
    if (row.told)
        diagnose(path, sentence);
    else if (m_options.verbose && !m_options.json)
        say((m_options.dryRun ? "would erase '" : "erased '") + core::escapedText(path) + "'\n");
    if (!row.told && otherNames > 0)
        diagnose(path, "It has " + std::to_string(otherNames) +
                           (otherNames == 1 ? " other name" : " other names") +
                           ", which would be left as empty files: its content is theirs too.");
}

// The dry run's verdict on one file. A file with other names is told too: its content would go
// under each of them, though the engine counts it as erased.
void Command::predict(size_t index) {
    const core::ListedFile file = m_list.at(index);
    const core::EraseResult result = core::predictErasure(file);
    struct stat st;
    const bool regular = ::lstat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    outcome(index, result, regular && st.st_nlink > 1 ? st.st_nlink - 1 : 0);
}

// After the files: each link loses its name, then the emptied folders go, deepest first.
void Command::finishTree() {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    for (size_t l = 0; l < m_tree.links().size(); ++l) {
        const Tree::Link& link = m_tree.links()[l];
        if (m_linkDeclined[l]) continue;
        const std::string path = shownFolder(link.folder) + "/" + link.name;
        const int error = m_options.dryRun ? 0 : m_tree.removeLink(link);
        const std::string sentence =
            error == 0 ? (m_options.dryRun ? "A symbolic link: would lose its own name; "
                                             "what it points to would not be touched."
                                           : "A symbolic link: its own name removed; what "
                                             "it points to was not touched.")
            : error == ESTALE
                ? "Not the symbolic link that was listed: left alone."
                : std::string("Could not remove the symbolic link: ") + std::strerror(error) + ".";
        (error ? m_totals.linksLeft : m_totals.linksRemoved)++;
        if (error) m_tree.keep(link.folder);
        if (m_options.json)
            json("link", path,
                 std::string("\"outcome\":\"") + (error ? "link_left" : "link_removed") +
                     "\",\"name_removed\":" + flag(!error) + ",\"sentence\":" +
                     cli::jsonName(sentence) + ",\"dry_run\":" + flag(m_options.dryRun));
        if (error)
            diagnose(path, sentence);
        else if (m_options.verbose && !m_options.json)
            say((m_options.dryRun ? "would remove symbolic link '" : "removed symbolic link '") +
                core::escapedText(path) + "'\n");
    }
    const auto removedFolder = [&](const std::string& path, bool removed,
                                   const std::string& sentence) {
        (removed ? m_totals.foldersRemoved : m_totals.foldersLeft)++;
        if (m_options.json)
            json("folder", path,
                 std::string("\"outcome\":\"") + (removed ? "folder_removed" : "folder_left") +
                     "\",\"name_removed\":" + flag(removed) + ",\"sentence\":" +
                     cli::jsonName(sentence) + ",\"dry_run\":" + flag(m_options.dryRun));
        if (!removed)
            diagnose(path, sentence);
        else if (m_options.verbose && !m_options.json)
            say((m_options.dryRun ? "would remove folder '" : "removed folder '") +
                core::escapedText(path) + "'\n");
    };
    if (m_options.dryRun) {
        auto& folders = m_tree.folders();
        for (size_t f = folders.size(); f-- > 0;) {
            if (folders[f].keep || folders[f].declined) {
                if (folders[f].parent != Tree::kNone)
                    m_tree.keep(folders[f].parent, folders[f].declined && !folders[f].keep);
                continue;
            }
            removedFolder(shownFolder(f), true, "Would be removed once emptied.");
        }
        return;
    }
    m_totals.syncFailed = m_tree.removeFolders(
        [&](size_t f, bool removed, const std::string& sentence) {
            removedFolder(shownFolder(f), removed, sentence);
        },
        [&](const std::string& path, const std::string& reason) { diagnose(path, reason); });
}

void Command::summary(int status) {
    if (m_options.json) {
        const Totals& t = m_totals;
        say("{\"type\":\"totals\",\"files\":" + std::to_string(t.files) + ",\"erased\":" +
            std::to_string(t.erased) + ",\"not_proven\":" + std::to_string(t.unproven) +
            ",\"left\":" + std::to_string(t.left) + ",\"declined\":" + std::to_string(t.declined) +
            ",\"bytes_erased\":" + std::to_string(t.bytesErased) +
            ",\"links_removed\":" + std::to_string(t.linksRemoved) +
            ",\"folders_removed\":" + std::to_string(t.foldersRemoved) + ",\"folders_left\":" +
            std::to_string(t.foldersLeft) + ",\"other_problems\":" + std::to_string(t.problems) +
            ",\"dry_run\":" + (m_options.dryRun ? "true" : "false") +
            ",\"exit_status\":" + std::to_string(status) + "}\n");
        return;
    }
    if (m_options.quiet) return;
    const Totals& t = m_totals;
    std::string line = m_options.dryRun
                           ? "Dry run: " + std::to_string(t.erased) + " of " +
                                 std::to_string(t.files) + (t.files == 1 ? " file" : " files") +
                                 " would be erased"
                           : "Erased " + std::to_string(t.erased) + " of " +
                                 std::to_string(t.files) + (t.files == 1 ? " file" : " files");
    line += " (" + cli::sizeText(double(t.bytesErased)) + ")";
    if (t.unproven)
        line += "; " + std::to_string(t.unproven) + " deleted, but their erasure not proven";
    if (t.left) line += "; " + std::to_string(t.left) + " left in place";
    if (t.foldersRemoved)
        line += "; " + std::to_string(t.foldersRemoved) +
                (m_options.dryRun ? " folders would be removed" : " folders removed");
    if (t.foldersRemoved == 1) line.replace(line.rfind(" folders "), 9, " folder ");
    if (t.foldersLeft)
        line += "; " + std::to_string(t.foldersLeft) +
                (t.foldersLeft == 1 ? " folder" : " folders") + " left";
    say(line + ".\n");
}

int Command::run() {
    if (m_stop.fd() < 0) {
        std::fprintf(stderr, "tovrin-erase: cannot make the descriptor it waits on: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // Each line of a report goes out as it ends, to a pipe too.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const std::optional<int> status = collect()) return *status;
    const bool bound = !m_stop.received() && m_list.bind(m_stop);
    if (bound) checkWalked();
    // Told once, before the run, beside a line for each such file as its turn comes.
    if (bound)
        if (const size_t unheld = m_list.unheld())
            std::fprintf(stderr, "tovrin-erase: %s\n", core::unheldNotice(unheld).c_str());
    if (bound && m_options.ask != Options::Ask::Never && !m_options.dryRun)
        if (const std::optional<int> status = ask()) return *status;

    size_t taken = 0;
    std::vector<std::string> writeFailures;
    if (bound && !m_stop.received()) {
        size_t files = 0;
        int64_t bytes = 0;
        for (size_t i = 0; i < m_list.size(); ++i)
            if (!m_list.dropped(i)) {
                ++files;
                bytes += std::max<int64_t>(m_list.listed(i).size, 0);
            }
        if (::isatty(STDERR_FILENO) && !m_options.quiet && !m_options.dryRun)
            m_progress = std::make_unique<cli::ProgressLine>(stderr, files, bytes);
        if (m_options.dryRun) {
            for (; taken < m_list.size() && !m_stop.received(); ++taken)
                if (!m_list.dropped(taken)) predict(taken);
        } else {
            cli::EraseSettings settings;
            settings.workers = m_options.workers;
            settings.bytesInFlight = m_options.bytesInFlight;
            settings.outcome = [this](size_t i, const core::EraseResult& r) { outcome(i, r); };
            if (m_progress) {
                settings.tick = [this](int64_t inWork) { m_progress->update(inWork); };
                settings.tickMilliseconds = 200;
                m_progress->update(0);
            }
            settings.writeFailure = [&](const std::string& sentence) {
                writeFailures.push_back(sentence);
            };
            taken = cli::eraseList(m_list, m_stop, settings);
        }
    }
    for (; taken < m_list.size(); ++taken)
        if (!m_list.dropped(taken)) outcome(taken, core::EraseResult(core::EraseStep::NotStarted));
    if (!m_stop.received()) finishTree();
    if (m_progress) m_progress->clear();
    // Once for each file system on which writing failed: what failed, and how many files that
    // leaves unconfirmed (each was told above with that reason).
    for (const std::string& sentence : writeFailures)
        std::fprintf(stderr, "tovrin-erase: %s\n", sentence.c_str());
    const int status = m_totals.status(m_stop.received());
    summary(status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| head`) must not end the program in the middle of a file: its
    // lines are lost, the run goes on to its end.
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (const std::optional<std::string> error = cli::parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "tovrin-erase: %s\nTry 'tovrin-erase --help' for more information.\n",
                     error->c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(cli::usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tovrin-erase (Tovrin File Eraser) %s\n", TFE_VERSION);
        return 0;
    }
    if (!options.filesFrom && options.files.empty()) return 0;  // -f with nothing: as rm -f
    // Every file on a FUSE or network disk is held open from its listing to its turn.
    core::raiseOpenFileLimit();
    Command command(options);
    return command.run();
}
