#include "platform/Ring.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

int Setup(unsigned AEntries, io_uring_params& AParams) {
    return static_cast<int>(syscall(__NR_io_uring_setup, AEntries, &AParams));
}

std::string Failure(const char* AWhat, int AError) {
    std::string reason = AWhat;
    reason += ": ";
    reason += std::strerror(AError);
    if (AError == EPERM)
        reason += " (kernel.io_uring_disabled, or a seccomp filter)";
    return reason;
}

bool ForcedOff() {
    const char* value = std::getenv(NoRingVariable);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace

TRing::~TRing() {
    Close();
}

void TRing::Close() {
    if (FEntries != nullptr)
        munmap(FEntries, FEntriesSize);
    if (FRingMemory != nullptr)
        munmap(FRingMemory, FRingSize);
    if (FDescriptor >= 0)
        ::close(FDescriptor);
    FEntries = nullptr;
    FRingMemory = nullptr;
    FDescriptor = -1;
    FDefersTaskRun = false;
    std::memset(FSupported, 0, sizeof FSupported);
}

bool TRing::Supports(std::uint8_t AOperation) const {
    return (FSupported[AOperation / 64] >> (AOperation % 64)) & 1u;
}

bool TRing::Open(unsigned AEntries, std::string& AReason, TSetup ASetup) {
    Close();
    if (ForcedOff()) {
        AReason = std::string(NoRingVariable) + " is set";
        return false;
    }

    // SUBMIT_ALL (5.18) keeps submitting a batch past an entry that fails
    // early; older kernels stop there, and the unsubmitted rest stays queued
    // for the next enter, which Queued counts from the kernel's head.
    const unsigned attempts[] = {
        IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
        0,
    };
    io_uring_params params{};
    int descriptor = -1;
    int error = 0;
    for (const unsigned flags : attempts) {
        if (ASetup == rsPlain && flags != 0)
            continue;
        params = io_uring_params{};
        // CLAMP (5.6): sizes above the kernel's limits are cut down, not refused.
        params.flags = flags | IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
        params.cq_entries = AEntries * 4;
        descriptor = Setup(AEntries, params);
        if (descriptor >= 0)
            break;
        error = errno;
        // Only unknown flags are worth another try; no ring at all, or one
        // forbidden, stays so whatever the flags.
        if (error != EINVAL)
            break;
    }
    if (descriptor < 0) {
        AReason = Failure("io_uring_setup", error);
        return false;
    }
    FDescriptor = descriptor;
    FDefersTaskRun = (params.flags & IORING_SETUP_DEFER_TASKRUN) != 0;

    // One mapping for both rings (5.4), completions kept rather than dropped
    // when their ring is full (5.5), the wait with a timeout (5.11).
    const unsigned needed = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG;
    if ((params.features & needed) != needed) {
        Close();
        AReason = "io_uring: the kernel lacks the single mapping, kept completions or the wait with a "
                  "timeout (5.11)";
        return false;
    }

    FRingSize = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                      params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    void* ring = mmap(nullptr, FRingSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, FDescriptor,
                      IORING_OFF_SQ_RING);
    if (ring == MAP_FAILED) {
        error = errno;
        Close();
        AReason = Failure("io_uring mmap", error);
        return false;
    }
    FRingMemory = ring;
    FEntriesSize = params.sq_entries * sizeof(io_uring_sqe);
    void* entries = mmap(nullptr, FEntriesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         FDescriptor, IORING_OFF_SQES);
    if (entries == MAP_FAILED) {
        error = errno;
        Close();
        AReason = Failure("io_uring mmap", error);
        return false;
    }
    FEntries = static_cast<io_uring_sqe*>(entries);

    auto* base = static_cast<char*>(ring);
    FSqHead = reinterpret_cast<unsigned*>(base + params.sq_off.head);
    FSqTail = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    FSqMask = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    FSqCount = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_entries);
    FSqTailLocal = *FSqTail;
    // The indirection array maps each queue position to the entry of the
    // same index, once: entries are then used in queue order.
    auto* array = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    for (unsigned i = 0; i < FSqCount; ++i)
        array[i] = i;
    FCqHead = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    FCqTail = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    FCqMask = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    FCompletions = reinterpret_cast<io_uring_cqe*>(base + params.cq_off.cqes);

    // Which operations this kernel has (5.6). The kernel may know more codes
    // than this header; 256 covers every code an entry can carry.
    std::vector<unsigned char> probeMemory(sizeof(io_uring_probe) + 256 * sizeof(io_uring_probe_op));
    auto* probe = reinterpret_cast<io_uring_probe*>(probeMemory.data());
    if (syscall(__NR_io_uring_register, FDescriptor, IORING_REGISTER_PROBE, probe, 256) < 0) {
        error = errno;
        Close();
        AReason = Failure("io_uring probe", error);
        return false;
    }
    for (unsigned i = 0; i < probe->ops_len && i < 256; ++i)
        if (probe->ops[i].flags & IO_URING_OP_SUPPORTED)
            FSupported[probe->ops[i].op / 64] |= std::uint64_t{1} << (probe->ops[i].op % 64);
    for (const std::uint8_t operation : RequiredOperations)
        if (!Supports(operation)) {
            Close();
            AReason = "io_uring: the kernel lacks operation " + std::to_string(operation);
            return false;
        }
    return true;
}

unsigned TRing::Queued() const {
    if (FDescriptor < 0)
        return 0;
    return FSqTailLocal - std::atomic_ref<unsigned>(*FSqHead).load(std::memory_order_acquire);
}

int TRing::Enter(unsigned ASubmit, unsigned AWaitFor, unsigned AFlags, const void* AArgument,
                 std::size_t ASize) {
    const long result =
        syscall(__NR_io_uring_enter, FDescriptor, ASubmit, AWaitFor, AFlags, AArgument, ASize);
    return result < 0 ? -errno : static_cast<int>(result);
}

int TRing::Room(unsigned ACount) {
    if (FDescriptor < 0)
        return -EBADF;
    if (ACount > FSqCount)
        return -EINVAL;
    if (FSqCount - Queued() >= ACount)
        return 0;
    std::atomic_ref<unsigned>(*FSqTail).store(FSqTailLocal, std::memory_order_release);
    const int result = Enter(Queued(), 0, 0, nullptr, 0);
    if (result < 0 && result != -EINTR)
        return result;
    return FSqCount - Queued() >= ACount ? 0 : -EBUSY;
}

io_uring_sqe* TRing::Entry(int& AError) {
    AError = Room(1);
    if (AError != 0)
        return nullptr;
    io_uring_sqe* entry = &FEntries[FSqTailLocal & FSqMask];
    ++FSqTailLocal;
    std::memset(entry, 0, sizeof *entry);
    return entry;
}

int TRing::SubmitAndWait(unsigned AWaitFor, std::int64_t ATimeoutNs) {
    if (FDescriptor < 0)
        return -EBADF;
    std::atomic_ref<unsigned>(*FSqTail).store(FSqTailLocal, std::memory_order_release);
    __kernel_timespec timeout{};
    io_uring_getevents_arg argument{};
    if (ATimeoutNs >= 0) {
        timeout.tv_sec = ATimeoutNs / 1000000000;
        timeout.tv_nsec = ATimeoutNs % 1000000000;
        argument.ts = reinterpret_cast<std::uint64_t>(&timeout);
    }
    // GETEVENTS even when waiting for none: with deferred task work it is
    // what runs the completions' work and makes them visible.
    const int result =
        Enter(Queued(), AWaitFor, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument, sizeof argument);
    // EBUSY and EAGAIN: completions the ring had no room for wait in the
    // kernel; the caller reaps the ring and comes back.
    if (result >= 0 || result == -ETIME || result == -EINTR || result == -EBUSY || result == -EAGAIN)
        return 0;
    return result;
}

} // namespace platform
