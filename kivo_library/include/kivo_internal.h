/*
 * Entry points of the library for Kivo's own Python modules; not part of the
 * public interface of kivo.h and free to change with the library.
 */
#ifndef KIVO_INTERNAL_H
#define KIVO_INTERNAL_H

#include "kivo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every status set on the calling thread (and on the helper threads
   working for it) while installed, with the context it was installed with. */
typedef void (*KIVO_StatusRecorder)(void* context, KIVO_LogLevel level, KIVO_Status status, const char* message);

/* Installs (or, with NULL, removes) the calling thread's recorder. */
KIVO_EXPORT void KIVO_SetThreadStatusRecorder(KIVO_StatusRecorder recorder, void* context);

/* While on, warnings set on the calling thread reach the loggers and the
   recorder but leave its status as it was. Returns the previous setting. */
KIVO_EXPORT bool KIVO_SetThreadWarningsTolerated(bool tolerated);

/* Where the parts of a mesh URI lie in its text, as byte offsets [begin, end). */
typedef struct {
  size_t driverBegin, driverEnd; /* empty for a plain path */
  size_t pathBegin, pathEnd;
  size_t meshNameBegin, meshNameEnd;
  bool hasMeshName; /* the URI names a mesh (its name may be empty) */
} KIVO_MeshUriParts;

/* Splits `length` bytes of a mesh URI as KIVO_LoadMesh reads it:
   DRIVER:"path" with an optional :meshname (the quoted path keeps its colons
   and quotes), DRIVER:path[:meshname] for a known driver without quotes, or
   a plain path. */
KIVO_EXPORT void KIVO_SplitMeshUri(const char* uri, size_t length, KIVO_MeshUriParts* parts);

/* Faults in the pages of a fresh buffer of `bytes` that the caller is about to
   fill completely through the iterators or KIVO_D_data, on the library's helper
   threads: the kernel clears a large fresh buffer's pages faster on several
   threads than on the one that fills it. Its contents become unspecified. */
KIVO_EXPORT void KIVO_FaultInBuffer(void* buffer, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
