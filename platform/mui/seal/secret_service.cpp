// The key in the desktop's Secret Service, through libsecret.
//
// libsecret's calls can block for a long time: a bus that accepts but never
// answers, a keyring that waits for the user to unlock it, a service that
// is activated and never comes. Each call therefore runs on a thread of
// its own and the caller waits only until a deadline, counted from when the
// question was first put; after a miss the service counts as unreachable
// for the rest of the process, so the program waits at most once. A key
// the service gave is kept for the process, and the question can be put
// early (Prefetch), so that a later caller finds the answer there. While
// waiting is not allowed nothing waits at all. The service is only asked
// when a session bus is named in the environment, so nothing here ever
// starts a bus of its own.
#include <libsecret/secret.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "mui/seal/key_store.h"
#include "mui/seal/seal.h"
#include "mui/seal/seal_testing.h"

namespace mui_seal {

namespace {

constexpr int kDefaultDeadlineMs = 1500;
constexpr const char* kKeyId = "1";
constexpr const char* kLabel = "Quillobrandex password key";
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;
constexpr std::size_t kEncodedSize = sodium_base64_ENCODED_LEN(detail::kKeySize, kBase64);

using Clock = std::chrono::steady_clock;

std::atomic<int> deadlineMs{0};
std::atomic<bool> unreachable{false};
std::atomic<bool> noWaiting{false};

const SecretSchema* Schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quillobrandex.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "key-id";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// A session bus named in the environment, and not one to be started on
// demand ("autolaunch:" would spawn a bus daemon).
bool BusNamed()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address && !std::strstr(address, "autolaunch:");
}

// One call on its worker thread; shared with the caller, which may stop
// waiting for it.
struct Job {
    std::mutex lock;
    std::condition_variable done;
    Clock::time_point asked = Clock::now();
    bool finished = false;
    detail::ServiceAnswer answer = detail::ServiceAnswer::Unreachable;
    detail::Key key;
    char* encoded = static_cast<char*>(sodium_malloc(kEncodedSize));  // the key to store, as text

    ~Job()
    {
        if (encoded)
            sodium_free(encoded);
    }
};

void Lookup(Job& job)
{
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(Schema(), nullptr, &error, "key-id", kKeyId, nullptr);
    if (error) {
        g_error_free(error);  // the reason is of no use to the caller
        job.answer = detail::ServiceAnswer::Unreachable;
        return;
    }
    if (!text) {
        job.answer = detail::ServiceAnswer::NotFound;
        return;
    }
    std::size_t size = 0;
    const char* end = nullptr;
    const std::size_t length = std::strlen(text);
    // A stored text that is no key of ours is left as it is, and the key
    // file serves instead: replacing it could lose a key still in use.
    const bool decoded = job.key.valid() &&
                         sodium_base642bin(job.key.data(), detail::kKeySize, text, length, nullptr, &size, &end,
                                           kBase64) == 0 &&
                         size == detail::kKeySize && end == text + length;
    secret_password_free(text);  // wipes it
    job.answer = decoded ? detail::ServiceAnswer::Found : detail::ServiceAnswer::Unreachable;
}

void Store(Job& job)
{
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, kLabel, job.encoded,
                                                       nullptr, &error, "key-id", kKeyId, nullptr);
    if (error)
        g_error_free(error);
    if (!stored) {
        job.answer = detail::ServiceAnswer::Unreachable;
        return;
    }
    Lookup(job);
}

std::chrono::milliseconds Deadline()
{
    const int ms = deadlineMs.load();
    return std::chrono::milliseconds(ms > 0 ? ms : kDefaultDeadlineMs);
}

// Starts `work` on a thread of its own; false when no thread can be had.
bool Start(const std::shared_ptr<Job>& job, void (*work)(Job&))
{
    try {
        std::thread([job, work] {
            work(*job);
            std::lock_guard guard(job->lock);
            job->finished = true;
            job->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Waits for the job until its deadline, or not at all once waiting has
// stopped; false when it has not finished (it then ends on its own, and
// its result is thrown away).
bool Finished(const std::shared_ptr<Job>& job)
{
    std::unique_lock guard(job->lock);
    const Clock::time_point until = noWaiting ? Clock::time_point::min() : job->asked + Deadline();
    if (job->done.wait_until(guard, until, [&] { return job->finished; }))
        return true;
    // A question cut short by the end of the program says nothing of the
    // service.
    if (!noWaiting)
        unreachable = true;
    return false;
}

bool RunWithDeadline(const std::shared_ptr<Job>& job, void (*work)(Job&))
{
    return Start(job, work) && Finished(job);
}

bool CopyKey(const detail::Key& from, detail::Key& to)
{
    if (!from.valid() || !to.valid())
        return false;
    std::memcpy(to.data(), from.data(), detail::kKeySize);
    return true;
}

// The key the service gave this process, and the lookup under way.
struct Known {
    std::mutex lock;
    std::optional<detail::Key> key;
    std::shared_ptr<Job> pending;
};

// Keeps the service's key for the rest of the process.
void Remember(Known& k, const detail::Key& key)
{
    if (k.key || !key.valid())
        return;
    k.key.emplace();
    if (!CopyKey(key, *k.key))
        k.key.reset();
}

Known& known()
{
    static Known* k = new Known;  // lives to the end: detached lookups may still finish
    return *k;
}

// The lookup under way, or a new one; nullptr when none can be started.
std::shared_ptr<Job> PendingLookup()
{
    Known& k = known();
    std::lock_guard guard(k.lock);
    if (!k.pending) {
        auto job = std::make_shared<Job>();
        if (!Start(job, Lookup))
            return nullptr;
        k.pending = std::move(job);
    }
    return k.pending;
}

}  // namespace

namespace detail {

ServiceAnswer LookupServiceKey(Key& key)
{
    if (!BusNamed() || unreachable)
        return ServiceAnswer::Unreachable;
    Known& k = known();
    {
        std::lock_guard guard(k.lock);
        if (k.key)
            return CopyKey(*k.key, key) ? ServiceAnswer::Found : ServiceAnswer::Unreachable;
    }
    std::shared_ptr<Job> job = PendingLookup();
    if (!job || !Finished(job))
        return ServiceAnswer::Unreachable;
    std::lock_guard guard(k.lock);
    if (k.pending == job)
        k.pending.reset();  // answered: a later question is put anew
    if (job->answer != ServiceAnswer::Found)
        return job->answer;
    Remember(k, job->key);
    return CopyKey(job->key, key) ? ServiceAnswer::Found : ServiceAnswer::Unreachable;
}

void PrefetchServiceKey()
{
    if (!BusNamed() || unreachable || noWaiting)
        return;
    Known& k = known();
    {
        std::lock_guard guard(k.lock);
        if (k.key)
            return;
    }
    (void)PendingLookup();  // answered later, to whoever asks
}

bool StoreServiceKey(Key& key)
{
    // Storing waits on the service; once waiting has stopped, the key file
    // serves.
    if (!BusNamed() || unreachable || noWaiting || !key.valid())
        return false;
    auto job = std::make_shared<Job>();
    if (!job->encoded)
        return false;
    sodium_bin2base64(job->encoded, kEncodedSize, key.data(), kKeySize, kBase64);
    if (!RunWithDeadline(job, Store) || job->answer != ServiceAnswer::Found)
        return false;
    Known& k = known();
    std::lock_guard guard(k.lock);
    Remember(k, job->key);
    return CopyKey(job->key, key);
}

}  // namespace detail

void AllowWaiting(bool allowed)
{
    noWaiting = !allowed;
}

void SetServiceDeadlineForTesting(int milliseconds)
{
    deadlineMs = milliseconds;
}

void ResetServiceStateForTesting()
{
    unreachable = false;
    noWaiting = false;
    Known& k = known();
    std::lock_guard guard(k.lock);
    k.key.reset();
    k.pending.reset();
}

}  // namespace mui_seal
