#pragma once

// Multipart uploads streamed through one call into Python that consumes an iterator of the
// object's bytes (obstore's put, which makes its own multipart upload of them).

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "object.hpp"
#include "tavrin/object_store/object_store.hpp"

namespace zerlo::python {

// Stores the object of an upload: called once, on the upload's own thread, without the
// interpreter lock. It takes the lock, calls `parts()` (with the lock held) for an iterator
// of the object's bytes and makes the Python call that stores what the iterator yields; it
// throws what a failed operation of the store throws.
using SendParts = std::function<void(const std::function<Ref()>& parts)>;

// How many parts a streaming upload holds at most.
inline constexpr uint32_t kPartsAhead = 2;

// The multipart upload of `path` whose parts reach `send` as they come instead of waiting in
// memory for complete(). `send` starts at once on a thread of the upload's own; its iterator
// yields every part as a bytes object, in number order, and ends once complete() has been
// called. The upload holds at most kPartsAhead parts: put_part of a part that many places or
// more ahead of the next one to yield waits until it is no longer (a caller that gives parts
// out of order must give them from several threads, as the array files' writer does).
//
// A failure of `send` is thrown (as it was thrown) by every put_part from then on and by
// complete(), which waits for `send` to return. abort() and dropping the upload make the
// iterator raise, so that `send` gives up its upload, and wait for `send` to return. Once the
// interpreter's exit hook has run, the iterator raises RuntimeError(kObstoreExiting), so that
// the upload fails with that text and the hook need not wait for parts that may never come.
// In a child forked while the upload was open, where its thread does not exist and its queue
// may stay locked, put_part and complete() fail with Error (Generic) kObstoreInherited, and
// abort() and dropping the upload leave it to the parent without waiting.
//
// Its operations must be called without the interpreter lock, since they wait for a thread
// that takes it.
std::unique_ptr<tavrin::object_store::MultipartUpload> make_streaming_upload(std::string path,
                                                                             SendParts send);

}  // namespace zerlo::python
