// SHA-256 digests through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything given so far, in lower-case hexadecimal; the
    // digest starts afresh afterwards.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// A SHA-256 digest taken on a thread of its own, so that hashing a file
// overlaps copying it: update() hands the bytes over (a copy into one of a few
// buffers, waiting only while all of them are still being hashed) and returns.
class BackgroundSha256 {
public:
    BackgroundSha256();
    // Stops the thread.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(const char* data, std::size_t size);
    // Waits until every byte given is hashed; then as Sha256::hex().
    std::string hex();

    static void consume(const char* data, std::size_t size, void* self) {
        static_cast<BackgroundSha256*>(self)->update(data, size);
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of an open file read from its start, in lower-case hexadecimal.
// With fromDisk the file's cached pages are dropped first, so that what is read
// comes from the disk rather than from memory. Returns 0 or an errno value.
int sha256OfFile(int fd, bool fromDisk, std::string& hex);

} // namespace velmora::platform
