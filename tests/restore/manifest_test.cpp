// Checksum manifests of restored discs: written from the bytes as they were
// copied, checked by the real sha256sum, and the verification pass that reads
// every restored file back from the disk.
#include "restore/runfixture.h"

#include "platform/destination.h"
#include "support/baytext.h"

#include <QProcess>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

class Manifests : public test::RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        // Removing the folder before each test keeps a manifest from an earlier test out of the
        // count; remove_all on a missing folder is no error.
        fs::remove_all(test::dataFolder() / "manifests");
    }
    // The manifests written so far.
    static std::vector<fs::path> manifests() {
        // The error_code form of directory_iterator yields nothing when the folder does not exist,
        // so a run that wrote no manifest gives an empty list instead of throwing.
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(test::dataFolder() / "manifests", ec))
            found.push_back(entry.path());
        return found;
    }
    // sha256sum -c of a manifest, run in the disc's folder: its exit status and output.
    static std::pair<int, QString> check(const fs::path& manifest, const fs::path& folder) {
        // Manifest entries are names relative to the disc's folder, so sha256sum must run there;
        // stdout and stderr are joined so any complaint shows in the assertion message.
        QProcess process;
        process.setWorkingDirectory(test::qpath(folder));
        process.start(QStringLiteral("sha256sum"), {QStringLiteral("-c"), test::qpath(manifest)});
        process.waitForFinished(60000);
        return {process.exitCode(),
                QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError())};
    }
};

// Deterministic filler that does not repeat every 256 bytes: with seed 3, byte 0 is 3, byte 1 is
// 10, and from byte 512 on every value gains 1 from i >> 9.
std::string bytes(std::size_t count, char seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(seed + i * 7 + (i >> 9));
    return out;
}

} // namespace

// The entries cover a space, a line feed, a backslash, non-ASCII text, an empty file, a 9 MiB
// file, a sparse file, a link and a fifo.
TEST_F(Manifests, EveryRestoredFileIsInAManifestThatSha256sumChecks) {
    writeBay("d1", {{"d1", "SUMS"}});
    const fs::path d = disc("d1");
    test::writeFile(d / "plain.txt", "plain");
    test::writeFile(d / "with blank.txt", "blank");
    test::writeFile(d / "new\nline.txt", "line feed");
    test::writeFile(d / "back\\slash", "backslash");
    test::writeFile(d / "中文名.txt", "chinese");
    test::writeFile(d / "empty", "");
    test::writeFile(d / "sub" / "large.bin", bytes(9 << 20, 3));
    {
        // A sparse file: its holes are part of what is checked.
        std::ofstream sparse(d / "sub" / "sparse.bin", std::ios::binary);
        // Seeking to 6 MiB before writing three bytes leaves a 6 MiB hole, so the file is 6 MiB
        // plus 3 bytes long.
        sparse.seekp(6 << 20);
        sparse << "end";
    }
    fs::create_symlink("plain.txt", d / "link");
    // The fifo cannot be copied, which makes it the one failed file expected below.
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
    restore::RunOptions o = options(dest);
    o.manifest = true;
    const restore::RunOutcome outcome = run(o);
    EXPECT_EQ(outcome.failedFiles, 1) << "the pipe";

    const std::vector<fs::path> written = manifests();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.front().filename().string().ends_with("-SUMS.sha256")) << written.front();
    EXPECT_TRUE(block(0).contains(QStringLiteral("Manifest: ") + test::qpath(written.front())))
        << block(0).join(u'\n').toStdString();
    const auto [status, output] = check(written.front(), dest / "SUMS");
    EXPECT_EQ(status, 0) << output.toStdString();
    // Eight OK lines: plain, blank, line feed, backslash, Chinese, empty, large and sparse; the
    // link and the pipe give none.
    EXPECT_EQ(output.count(QStringLiteral(": OK")), 8) << output.toStdString();
    const std::string text = test::readFile(written.front());
    EXPECT_EQ(text.find("pipe"), std::string::npos) << "a failed entry is not in it";
    // The link is written as a '#' line rather than as a checksum entry, and sha256sum still exits
    // 0 with it present.
    EXPECT_NE(text.find("# link link -> plain.txt\n"), std::string::npos) << text;
    const std::size_t escaped = text.find("  new\\nline.txt\n");
    ASSERT_NE(escaped, std::string::npos) << "escaped as sha256sum escapes";
    // rfind finds the start of the line holding the escaped name, and that line must begin with a
    // backslash.
    EXPECT_EQ(text.at(text.rfind('\n', escaped) + 1), '\\') << "and the line marked";
}

TEST_F(Manifests, VerificationFindsAFileChangedAfterItWasCopied) {
    writeBay("d1", {{"d1", "VERIFY"}});
    test::writeFile(disc("d1") / "kept.txt", "stays as copied");
    test::writeFile(disc("d1") / "changed.txt", "original content");
    // The disk gives back something else than was written: the file is
    // changed between the copy and its read-back.
    ui.onStatus = [this](const QString& text) {
        // The new text has the same 16-byte length as the copied one, so only a content comparison
        // can tell them apart.
        if (text.startsWith(QStringLiteral("Verifying")))
            test::writeFile(dest / "VERIFY" / "changed.txt", "ORIGINAL CONTENT");
    };
    restore::RunOptions o = options(dest);
    o.manifest = true;
    o.verify = true;
    const restore::RunOutcome outcome = run(o);
    // A verification failure leaves the disc counted as not restored.
    EXPECT_EQ(outcome.discsNotRestored, 1);
    EXPECT_TRUE(block(0).contains(test::copyError(disc("d1") / "changed.txt", "verification failed")))
        << block(0).join(u'\n').toStdString();
    EXPECT_TRUE(block(0).contains(QStringLiteral("Error: Disc not fully restored")));
    const std::vector<fs::path> written = manifests();
    ASSERT_EQ(written.size(), 1u);
    const std::string text = test::readFile(written.front());
    EXPECT_NE(text.find("  kept.txt\n"), std::string::npos) << text;
    // A file that fails verification is left out of the manifest, while kept.txt stays in it.
    EXPECT_EQ(text.find("changed.txt"), std::string::npos) << "what failed is not in it";
}

TEST_F(Manifests, NoneWithoutBeingAskedFor) {
    writeBay("d1", {{"d1", "PLAIN"}});
    test::writeFile(disc("d1") / "a.txt", "a");
    // Without o.manifest, the manifests folder gets no file and no report line mentions a
    // manifest.
    EXPECT_TRUE(run(options(dest)).clean());
    EXPECT_TRUE(manifests().empty());
    EXPECT_FALSE(block(0).join(u'\n').contains(QStringLiteral("Manifest")));
}
