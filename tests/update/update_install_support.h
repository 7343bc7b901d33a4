// Update packages and installed programs for the tests of the update check and installation:
// gzip-compressed tars made with libarchive (any member type, any name), a package whose
// programs are small scripts answering "--version", an installed program in a scratch
// profile, whole-tree snapshots (contents, modes, links) to compare before and after, and
// file operations that fail, or kill the process, at a chosen step.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/process.h"
#include "core/sha256.h"
#include "support/temp_dir.h"
#include "update/update_paths.h"

namespace parlomo::testing {

// One member of a test archive: 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link,
// 'p' FIFO, 'c' character device.
struct Member {
    Member(std::string name_, char type_ = 'f', std::string content_ = "", mode_t mode_ = 0644, std::string link_ = "")
        : name(std::move(name_)), type(type_), content(std::move(content_)), mode(mode_), link(std::move(link_)) {}
    std::string name;
    char type;
    std::string content;
    mode_t mode;
    std::string link;  // the target of a link
};

// `level` is gzip's compression level; -1 its default.
inline std::string make_tar_gz(const std::vector<Member>& members, int level = -1) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    if (level >= 0) archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const Member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.type) {
            case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.link.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.link.c_str());
                break;
            case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
            case 'c':
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdevmajor(e, 1);
                archive_entry_set_rdevminor(e, 3);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        if (m.type == 'f' && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A program that prints `version` for "--version" and, for anything else, appends its
// arguments to $UPDATE_TEST_MARKER (when set) and ends.
inline std::string version_script(const std::string& version, const std::string& label) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n"
           "[ -n \"$UPDATE_TEST_MARKER\" ] && echo \"" + label + " $*\" >> \"$UPDATE_TEST_MARKER\"\nexit 0\n";
}

// The members of a complete package in "<root>/": the launcher, the client tree with a module,
// the server tree and the user unit.
inline std::vector<Member> package_members(const std::string& version, const std::string& root = "Parlomo-Linux") {
    return {
        {root + "/", 'd', "", 0755, ""},
        {root + "/parlomo", 'f', version_script(version, "launcher " + version), 0755, ""},
        {root + "/runtime/", 'd', "", 0755, ""},
        {root + "/runtime/client/", 'd', "", 0755, ""},
        {root + "/runtime/client/parlomo", 'f', version_script(version, "client " + version), 0755, ""},
        {root + "/runtime/client/parlomo.dist/", 'd', "", 0755, ""},
        {root + "/runtime/client/parlomo.dist/parlomo", 'f', version_script(version, "dist " + version), 0755, ""},
        {root + "/runtime/client/parlomo.dist/parlomo-service.so", 'f', "module " + version, 0644, ""},
        {root + "/runtime/server/", 'd', "", 0755, ""},
        {root + "/runtime/server/parlomo-server", 'f', "#!/bin/sh\nexit 0\n", 0755, ""},
        {root + "/parlomo.service", 'f', "[Service]\nExecStart=%h/.local/bin/parlomo daemon\n# " + version + "\n", 0644, ""},
    };
}

// A complete package whose launcher, asked for its version, writes its process id to
// `pid_file` (whole, through a rename) and then takes 30 s to answer.
inline std::vector<Member> package_slow_to_answer(const std::string& version, const std::filesystem::path& pid_file) {
    std::vector<Member> members = package_members(version);
    const std::string part = pid_file.string() + ".part";
    members[1].content = "#!/bin/sh\necho $$ > '" + part + "'\nmv '" + part + "' '" + pid_file.string() +
                         "'\nexec sleep 30\n";
    return members;
}

// Writes the members as files under `dir` (no archive), for tests of the staged installation.
inline void write_members(const std::filesystem::path& dir, const std::vector<Member>& members) {
    for (const Member& m : members) {
        const auto path = dir / m.name;
        if (m.type == 'd') {
            std::filesystem::create_directories(path);
        } else {
            std::filesystem::create_directories(path.parent_path());
            write_file(path, m.content);
        }
        ::chmod(path.c_str(), m.mode);
    }
}

// Every entry under `root` (the root itself as ""): type, permission bits, and the content of
// a file or the target of a link. A missing root gives {"": "absent"}.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    auto describe = [](const std::filesystem::path& path) -> std::string {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "absent";
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) return "link " + std::filesystem::read_symlink(path).string();
        if (S_ISDIR(st.st_mode)) return "dir " + mode;
        if (S_ISREG(st.st_mode)) return "file " + mode + " " + sha256_hex(read_file(path));
        return "other " + mode;
    };
    out[""] = describe(root);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) {
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
            out[std::filesystem::relative(it->path(), root).string()] = describe(it->path());
        }
    }
    return out;
}

// The file operations of an installation, failing with an IOError (or killing the process
// with SIGKILL) at the `fail_at`-th call, counting from 1; 0 never fails. The exchange can be
// refused as a file system without it refuses it.
struct CountingOps {
    int calls = 0;
    int fail_at = 0;
    bool kill = false;
    bool refuse_exchange = false;  // as a file system without the exchange does
    UpdateFileOps ops;

    CountingOps() {
        const UpdateFileOps& real = system_update_file_ops();
        ops.rename = [this, &real](const auto& a, const auto& b) { step("rename"); real.rename(a, b); };
        ops.exchange = [this, &real](const auto& a, const auto& b) {
            step("exchange");
            return refuse_exchange ? false : real.exchange(a, b);
        };
        ops.remove = [this, &real](const auto& a) { step("remove"); real.remove(a); };
        ops.copy_tree = [this, &real](const auto& a, const auto& b) { step("copy"); real.copy_tree(a, b); };
        ops.copy_file = [this, &real](const auto& a, const auto& b) { step("copy"); real.copy_file(a, b); };
        ops.set_mode = [this, &real](const auto& a, mode_t m) { step("chmod"); real.set_mode(a, m); };
    }
    CountingOps(const CountingOps&) = delete;
    CountingOps& operator=(const CountingOps&) = delete;

    void step(const char* what) {
        if (++calls != fail_at) return;
        if (kill) ::raise(SIGKILL);
        throw IOError(std::string("injected failure of ") + what, EIO);
    }
};

// Whether strace can trace a child here: the kill tests inject their kills through it, and
// ptrace may be barred where they run.
inline bool strace_works() {
    process::Options options;
    options.argv = {"strace", "-qq", "-o", "/dev/null", "true"};
    options.out = options.err = process::Stdio::Null;
    try {
        return process::run(options, {}, std::chrono::seconds(10)).status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace parlomo::testing
