/*
 * Computes SHA-256 digests through OpenSSL's EVP interface in three ways. Sha256 hashes bytes on
 * the caller's thread. BackgroundSha256 copies bytes into a ring of four one-megabyte buffers that
 * a worker thread hashes with its own Sha256. sha256OfFile reads a descriptor from offset zero in
 * one-megabyte pieces. In BackgroundSha256, update() and hex() work with the worker through the
 * filled and hashed counters, which share one mutex and condition variable.
 */
#include "platform/sha256.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::platform {

// Owns the EVP context and frees it with itself. EVP_MD_CTX_new can return null, which the
// constructor checks before initialising.
struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_->md, data, size);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    // Initialising again after the final step lets the same object hash a new stream; later
    // updates would otherwise go to a finished context.
    EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte gives two digits, high half first: the byte 0xA7 becomes "a7", so 32 bytes
        // give 64 characters.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

namespace {

constexpr std::size_t bufferSize = 1024 * 1024;
constexpr std::size_t bufferCount = 4;

} // namespace

struct BackgroundSha256::State {
    Sha256 digest;
    std::mutex mutex;
    std::condition_variable changed;
    // A ring of buffers: [hashed, filled) are waiting for the thread, the rest are free.
    std::vector<std::vector<char>> buffers{bufferCount, std::vector<char>(bufferSize)};
    std::vector<std::size_t> sizes = std::vector<std::size_t>(bufferCount, 0);
    std::size_t filled = 0; // buffers handed over, counted from the start
    std::size_t hashed = 0; // buffers hashed, counted from the start
    bool stop = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // After stop the worker still hashes every buffer handed over, and returns only once
            // hashed catches up with filled.
            changed.wait(lock, [this] { return stop || hashed < filled; });
            if (hashed == filled)
                return; // stopped, nothing left
            const std::size_t slot = hashed % bufferCount;
            // The lock is released while hashing so that update() can fill other slots meanwhile.
            // This slot stays reserved because filled - hashed still counts it.
            lock.unlock();
            digest.update(buffers[slot].data(), sizes[slot]);
            lock.lock();
            ++hashed;
            changed.notify_all();
        }
    }
};

BackgroundSha256::BackgroundSha256() : state_(std::make_unique<State>()) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

BackgroundSha256::~BackgroundSha256() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

void BackgroundSha256::update(const char* data, std::size_t size) {
    State& s = *state_;
    while (size > 0) {
        std::unique_lock lock(s.mutex);
        // Waits only while all four slots are taken, for example filled 7 and hashed 3.
        s.changed.wait(lock, [&s] { return s.filled - s.hashed < bufferCount; });
        const std::size_t slot = s.filled % bufferCount;
        lock.unlock();
        // The slot is free: the thread does not touch it until it is handed over.
        const std::size_t part = std::min(size, bufferSize);
        std::copy(data, data + part, s.buffers[slot].data());
        s.sizes[slot] = part;
        lock.lock();
        ++s.filled;
        s.changed.notify_all();
        data += part;
        size -= part;
    }
}

std::string BackgroundSha256::hex() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Once the counters meet, the worker is back in its wait holding no buffer, so reading the
    // digest under the lock does not race with it.
    s.changed.wait(lock, [&s] { return s.hashed == s.filled; });
    return s.digest.hex();
}

int sha256OfFile(int fd, bool fromDisk, std::string& hex) {
    if (fromDisk)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    Sha256 digest;
    std::vector<char> buffer(1024 * 1024);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            // An interrupted read is retried at the same offset; any other error is returned as
            // its errno value.
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    hex = digest.hex();
    return 0;
}

} // namespace velmora::platform
