/*
 * Hands out memory blocks behind an 8-byte header and takes them back by reference count. A
 * request that fits the block size pops the free stack, which grow() refills a chunk at a time. A
 * larger one gets its own malloc, and the flag in the header tells the release which way back to
 * take. Callers hold a pointer just past the header, and the free stack's lock is held around each
 * use of the stack.
 */
#include "net/block_memory.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace vel {
namespace {
struct BlockHeader {
    int32_t count;
    uint8_t ownAllocation;
    uint8_t pad[3];
};
static_assert(sizeof(BlockHeader) == TBlockMemoryMng::kHeader);

BlockHeader* headerOf(void* p) { return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - TBlockMemoryMng::kHeader); }
} // namespace

// Rounds the block up to a multiple of 4 so that the headers in a chunk stay aligned: blockSize 10
// gives 12 + 8, a stride of 20.
TBlockMemoryMng::TBlockMemoryMng(size_t blockSize)
    : blockSize_(blockSize), stride_((blockSize + 3) / 4 * 4 + kHeader) {}

// Frees whole chunks, so pool blocks still held elsewhere dangle from here on.
TBlockMemoryMng::~TBlockMemoryMng() {
    for (uint8_t* c : chunks_) std::free(c);
}

bool TBlockMemoryMng::grow() {
    auto* chunk = static_cast<uint8_t*>(std::calloc(kChunkBlocks, stride_));
    if (!chunk) return false;
    try {
        chunks_.push_back(chunk);
        free_.Reserve(capacity_ + kChunkBlocks);
    } catch (const std::bad_alloc&) {
        // Either call above may have thrown, so the chunk is taken out only if it got in.
        if (!chunks_.empty() && chunks_.back() == chunk) chunks_.pop_back();
        std::free(chunk);
        return false;
    }
    for (size_t i = 0; i < kChunkBlocks; ++i) free_.Push(chunk + i * stride_);
    capacity_ += kChunkBlocks;
    return true;
}

void* TBlockMemoryMng::Acquire(size_t n) {
    if (n > blockSize_) {
        auto* raw = static_cast<uint8_t*>(std::malloc(n + kHeader));
        if (!raw) return nullptr;
        auto* h = reinterpret_cast<BlockHeader*>(raw);
        h->count = 1;
        h->ownAllocation = 1;
        return raw + kHeader;
    }
    free_.Lock();
    void* block = nullptr;
    if (!free_.Pop(block)) {
        if (!grow() || !free_.Pop(block)) {
            free_.Unlock();
            return nullptr;
        }
    }
    free_.Unlock();
    // A reused block keeps its last user's bytes; only the header is set anew.
    auto* h = static_cast<BlockHeader*>(block);
    h->count = 1;
    h->ownAllocation = 0;
    return static_cast<uint8_t*>(block) + kHeader;
}

void TBlockMemoryMng::Release(void* p) {
    if (!p) return;
    BlockHeader* h = headerOf(p);
    free_.Lock();
    if (h->count > 0 && --h->count == 0) {
        if (h->ownAllocation) {
            free_.Unlock();
            std::free(h);
            return;
        }
        free_.Push(h); // capacity was reserved when the chunk was added
    }
    free_.Unlock();
}

size_t TBlockMemoryMng::AcquireMany(void** out, size_t n) {
    size_t got = 0;
    free_.Lock();
    // On a shortfall the entries of out from got onward stay unwritten.
    for (; got < n; ++got) {
        void* block = nullptr;
        if (!free_.Pop(block) && (!grow() || !free_.Pop(block))) break;
        auto* h = static_cast<BlockHeader*>(block);
        h->count = 1;
        h->ownAllocation = 0;
        out[got] = static_cast<uint8_t*>(block) + kHeader;
    }
    free_.Unlock();
    return got;
}

void TBlockMemoryMng::ReleaseMany(void* const* blocks, size_t n) {
    void* own[16];
    size_t owned = 0;
    free_.Lock();
    for (size_t i = 0; i < n; ++i) {
        if (!blocks[i]) continue;
        BlockHeader* h = headerOf(blocks[i]);
        if (h->count > 0 && --h->count == 0) {
            if (!h->ownAllocation) {
                free_.Push(h);
            } else if (owned < std::size(own)) {
                // Up to 16 own allocations wait for free() until the lock is gone; from the 17th
                // on it is dropped briefly around each.
                own[owned++] = h;
            } else {
                free_.Unlock();
                std::free(h);
                free_.Lock();
            }
        }
    }
    free_.Unlock();
    for (size_t i = 0; i < owned; ++i) std::free(own[i]);
}

size_t TBlockMemoryMng::capacity() {
    free_.Lock();
    size_t c = capacity_;
    free_.Unlock();
    return c;
}

size_t TBlockMemoryMng::freeCount() {
    free_.Lock();
    size_t c = free_.Count();
    free_.Unlock();
    return c;
}

} // namespace vel
