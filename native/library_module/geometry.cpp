// kivo._library's geometry: a point locator and mesh boundaries for the
// package. Both are made from plain arrays of the mesh (x, y, z per vertex,
// face sizes, vertex indices) copied into a library mesh of their own, so no
// handle of a PyMesh is shared and every library call runs without the
// interpreter lock. Library failures raise ValueError with the status name,
// which the package turns into KivoError with the message.
#include "numpy_api.hpp"
#include "python_helpers.hpp"

#include "kivo.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>

namespace kivopy {
namespace {

// Indexed by the status number itself, so the order here must follow the library's status values.
const char* const statusNames[] = {
    "No_Err",
    "Err_NotEnoughMemory",
    "Err_FileNotFound",
    "Err_UnknownFormat",
    "Err_IncompatibleMesh",
    "Err_InvalidData",
    "Err_IncompatibleDataset",
    "Err_IncompatibleDatasetGroup",
    "Err_MissingDriver",
    "Err_MissingDriverCapability",
    "Err_FailToWriteToDisk",
    "Err_UnsupportedElement",
    "Warn_InvalidElements",
    "Warn_ElementWithInvalidNode",
    "Warn_ElementNotUnique",
    "Warn_NodeNotUnique",
    "Warn_MultipleMeshesInFile",
};

// Raises ValueError(status name) when the library's status is not No_Err.
void checkStatus() {
  const int status = KIVO_LastStatus();
  if (status == No_Err) return;
  // Any status but No_Err raises, warnings included. Numbers 1 to 16 pick their name; a negative
  // number or one from 17 up lies outside the table and is reported as Err_InvalidData.
  const bool known = status > 0 && status < static_cast<int>(std::size(statusNames));
  fail(PyExc_ValueError, known ? statusNames[status] : "Err_InvalidData");
}

// An array of `type`, C-contiguous, of `ndim` dimensions and (for 2-d) `columns`
// columns, or TypeError / ValueError naming `what`.
PyArrayObject* checkedArray(PyObject* object, int type, int ndim, npy_intp columns, const char* what) {
  if (!PyArray_Check(object)) failFormat(PyExc_TypeError, "%s must be a NumPy array", what);
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  // Nothing is converted: a float32 array or a slice with gaps is refused, because callers walk
  // the data pointer as one flat block. The column count matters for two dimensions only, so
  // callers with one dimension pass 0. The result is the caller's own object, borrowed.
  if (PyArray_TYPE(array) != type || !PyArray_IS_C_CONTIGUOUS(array) || PyArray_NDIM(array) != ndim ||
      (ndim == 2 && PyArray_DIM(array, 1) != columns))
    failFormat(PyExc_ValueError, "%s must be a C-contiguous array of the expected type and shape", what);
  return array;
}

struct MeshCloser {
  void operator()(KIVO_Mesh* mesh) const { KIVO_CloseMesh(mesh); }
};
using OwnedMesh = std::unique_ptr<KIVO_Mesh, MeshCloser>;

// A library mesh holding the given geometry; ValueError when the library refuses it.
OwnedMesh meshOf(PyObject* xyzObject, PyObject* sizesObject, PyObject* indicesObject) {
  PyArrayObject* xyz = checkedArray(xyzObject, NPY_FLOAT64, 2, 3, "xyz");
  PyArrayObject* sizes = checkedArray(sizesObject, NPY_INT32, 1, 0, "sizes");
  PyArrayObject* indices = checkedArray(indicesObject, NPY_INT32, 1, 0, "indices");
  if (PyArray_DIM(xyz, 0) > INT_MAX || PyArray_DIM(sizes, 0) > INT_MAX)
    fail(PyExc_OverflowError, "too many vertices or faces");
  const int vertexCount = static_cast<int>(PyArray_DIM(xyz, 0));
  const int faceCount = static_cast<int>(PyArray_DIM(sizes, 0));
  const auto* sizeData = static_cast<const int*>(PyArray_DATA(sizes));
  // KIVO_M_addFaces is given no index count, so the sizes must account for the whole index array
  // beforehand: sizes 3 and 4 need exactly 7 indices. The sum is 64-bit because many int sizes
  // together can exceed an int.
  long long total = 0;
  for (int f = 0; f < faceCount; ++f) total += sizeData[f] > 0 ? sizeData[f] : 0;
  if (total != PyArray_DIM(indices, 0)) fail(PyExc_ValueError, "indices do not match the face sizes");
  // Clears what an earlier call left behind, which checkStatus would otherwise report as a failure
  // of this mesh.
  KIVO_ResetStatus();
  OwnedMesh mesh;
  // The macro pair opens and closes a block, so the mesh is declared before it. Nothing inside may
  // touch Python objects or raise; errors wait for checkStatus, after the lock is taken back.
  Py_BEGIN_ALLOW_THREADS mesh.reset(KIVO_CreateMesh(KIVO_driverFromName("PLY")));
  if (mesh) {
    KIVO_M_addVertices(mesh.get(), vertexCount, static_cast<const double*>(PyArray_DATA(xyz)));
    // Faces are added only once the vertices are accepted, so the status reported is that of the
    // first failure.
    if (KIVO_LastStatus() == No_Err)
      KIVO_M_addFaces(mesh.get(), faceCount, sizeData, static_cast<const int*>(PyArray_DATA(indices)));
  }
  Py_END_ALLOW_THREADS checkStatus();
  // Reached when no mesh was made and the library set no status; a status of its own takes
  // precedence above.
  if (!mesh) fail(PyExc_ValueError, "Err_MissingDriver");
  return mesh;
}

// The elements start uninitialised, so callers have to fill them. The cast only satisfies NumPy's
// signature, which takes the shape as non-const but does not write to it.
PyRef newArray(int ndim, const npy_intp* shape, int type) {
  return check(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(shape), type));
}

// The cast is unchecked: T must have the width and kind of the array's type, as long long has for
// NPY_INT64.
template <typename T>
T* dataOf(const PyRef& array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Points go to the library in runs of at most INT_MAX.
constexpr npy_intp pointRun = INT_MAX / 2;

// ---- Locator ----

struct LocatorObject {
  // Owned by the object and closed in locatorDealloc. It is null until an __init__ succeeds, as
  // allocation zeroes the object.
  PyObject_HEAD KIVO_LocatorH locator;
};

int locatorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundaryStatus([&] {
    static ArgumentNames names;
    PyObject *xyz = nullptr, *sizes = nullptr, *indices = nullptr;
    parseArguments("Locator", names, args, kwargs,
                   {{"xyz", &xyz, asObject}, {"sizes", &sizes, asObject}, {"indices", &indices, asObject}});
    // This mesh is closed when the call ends while the locator lives on, so the code depends on
    // the locator not needing its mesh afterwards.
    OwnedMesh mesh = meshOf(xyz, sizes, indices);
    KIVO_LocatorH made = nullptr;
    Py_BEGIN_ALLOW_THREADS made = KIVO_M_createLocator(mesh.get());
    Py_END_ALLOW_THREADS checkStatus();
    if (!made) fail(PyExc_ValueError, "Err_InvalidData");
    auto* object = reinterpret_cast<LocatorObject*>(self);
    // The previous locator is given up only once its replacement exists, so a repeated __init__
    // that fails leaves the object as it was.
    KIVO_LOC_close(object->locator);
    object->locator = made;
  });
}

void locatorDealloc(PyObject* self) {
  KIVO_LOC_close(reinterpret_cast<LocatorObject*>(self)->locator);
  // The type is read before tp_free, which ends the life of self. Instances of a heap type hold a
  // reference to it, released last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// An object made by __new__ alone, or whose __init__ failed, has no locator; methods come through
// here so that it raises ValueError instead of passing null to the library.
KIVO_LocatorH liveLocator(PyObject* self) {
  KIVO_LocatorH locator = reinterpret_cast<LocatorObject*>(self)->locator;
  if (!locator) fail(PyExc_ValueError, "Err_IncompatibleMesh");
  return locator;
}

PyObject* locatorLocate(PyObject* self, PyObject* object) {
  return boundary([&] {
    KIVO_LocatorH locator = liveLocator(self);
    PyArrayObject* xy = checkedArray(object, NPY_FLOAT64, 2, 2, "points");
    const npy_intp count = PyArray_DIM(xy, 0);
    PyRef faces = newArray(1, &count, NPY_INT64);
    const double* in = static_cast<const double*>(PyArray_DATA(xy));
    long long* out = dataOf<long long>(faces);
    KIVO_ResetStatus();
    Py_BEGIN_ALLOW_THREADS for (npy_intp first = 0; first < count; first += pointRun) {
      // With 2,500,000,000 points the runs are 1,073,741,823 twice and then 352,516,354. A point
      // takes two doubles of input and one output, hence the offsets 2 * first and first.
      const int n = static_cast<int>(std::min(pointRun, count - first));
      // A short count leaves the loop by break, not by raising, so that the lock is taken back
      // before checkStatus runs.
      if (KIVO_LOC_locate(locator, n, in + 2 * first, out + first) != n) break;
    }
    Py_END_ALLOW_THREADS checkStatus();
    return faces.release();
  });
}

PyObject* locatorWeights(PyObject* self, PyObject* object) {
  return boundary([&] {
    KIVO_LocatorH locator = liveLocator(self);
    PyArrayObject* xy = checkedArray(object, NPY_FLOAT64, 2, 2, "points");
    const npy_intp count = PyArray_DIM(xy, 0);
    const int width = KIVO_LOC_faceVerticesMaximumCount(locator);
    // One row per point and one column per vertex of the largest face: with a width of 4, point 5
    // owns elements 20 to 23 of both two-dimensional arrays.
    const npy_intp shape[2] = {count, width};
    PyRef faces = newArray(1, &count, NPY_INT64);
    PyRef vertices = newArray(2, shape, NPY_INT64);
    PyRef weights = newArray(2, shape, NPY_FLOAT64);
    const double* in = static_cast<const double*>(PyArray_DATA(xy));
    long long *faceOut = dataOf<long long>(faces), *vertexOut = dataOf<long long>(vertices);
    double* weightOut = dataOf<double>(weights);
    KIVO_ResetStatus();
    if (width > 0) {
      Py_BEGIN_ALLOW_THREADS for (npy_intp first = 0; first < count; first += pointRun) {
        const int n = static_cast<int>(std::min(pointRun, count - first));
        if (KIVO_LOC_weights(locator, n, in + 2 * first, width, faceOut + first, vertexOut + first * width,
                             weightOut + first * width) != n)
          break;
      }
      Py_END_ALLOW_THREADS
    } else {
      // With a width of 0 the vertex and weight arrays have no elements, so only the faces need
      // filling, with -1 for outside.
      std::fill_n(faceOut, count, -1LL);
    }
    checkStatus();
    // The tuple takes its own references, so the three PyRefs can drop theirs on return.
    return check(PyTuple_Pack(3, faces.get(), vertices.get(), weights.get())).release();
  });
}

PyObject* locatorLargest(PyObject* self, void*) {
  return boundary([&] { return fromInt(KIVO_LOC_faceVerticesMaximumCount(liveLocator(self))).release(); });
}

PyMethodDef locatorMethods[] = {
    {"locate", locatorLocate, METH_O,
     "locate($self, points, /)\n--\n\nThe face holding each point of an (n, 2) float64 array, -1 outside (int64)."},
    {"weights", locatorWeights, METH_O,
     "weights($self, points, /)\n--\n\n(faces, vertex indices, weights) of each point, padded to the largest face."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef locatorProperties[] = {
    {"largest_face", locatorLargest, nullptr, "The vertex count of the largest face.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new slot: the type inherits object's, which is how an instance can exist
// before locatorInit has run.
PyType_Slot locatorSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(locatorInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(locatorDealloc)},
    {Py_tp_methods, locatorMethods},
    {Py_tp_getset, locatorProperties},
    {Py_tp_doc, const_cast<char*>("Locator(xyz, sizes, indices)\n--\n\nFinds the faces of points, built once.")},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass Locator. It is not tracked by the garbage
// collector either, as it holds no Python objects, so locatorDealloc has nothing to untrack.
PyType_Spec locatorSpec = {
    "kivo._library.Locator", sizeof(LocatorObject), 0, Py_TPFLAGS_DEFAULT, locatorSlots,
};

// ---- boundary ----

struct BoundaryCloser {
  void operator()(KIVO_Boundary* boundary) const { KIVO_BD_close(boundary); }
};

PyObject* boundaryRings(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static ArgumentNames names;
    PyObject *xyz = nullptr, *sizes = nullptr, *indices = nullptr;
    parseArguments("boundary", names, args, kwargs,
                   {{"xyz", &xyz, asObject}, {"sizes", &sizes, asObject}, {"indices", &indices, asObject}});
    OwnedMesh mesh = meshOf(xyz, sizes, indices);
    std::unique_ptr<KIVO_Boundary, BoundaryCloser> rings;
    Py_BEGIN_ALLOW_THREADS rings.reset(KIVO_M_createBoundary(mesh.get()));
    Py_END_ALLOW_THREADS checkStatus();
    if (!rings) fail(PyExc_ValueError, "Err_InvalidData");
    // The library is asked for both counts first, so that the arrays are allocated at their final
    // size and filled by the single call to KIVO_BD_rings.
    const npy_intp ringCount = KIVO_BD_ringCount(rings.get());
    const npy_intp vertexCount = KIVO_BD_vertexCount(rings.get());
    PyRef ends = newArray(1, &ringCount, NPY_INT32);
    PyRef vertices = newArray(1, &vertexCount, NPY_INT32);
    KIVO_BD_rings(rings.get(), static_cast<int>(ringCount), dataOf<int>(ends), static_cast<int>(vertexCount),
                  dataOf<int>(vertices));
    checkStatus();
    return check(PyTuple_Pack(2, ends.get(), vertices.get())).release();
  });
}

// METH_KEYWORDS makes the interpreter call boundaryRings with its three arguments although the
// table stores a two-argument pointer type; the step through void (*)() keeps compilers from
// warning about the mismatched cast.
PyMethodDef geometryFunctions[] = {
    {"boundary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(boundaryRings)),
     METH_VARARGS | METH_KEYWORDS,
     "boundary(xyz, sizes, indices)\n--\n\n(ring ends, vertex indices) of the boundary rings of the faces."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

int addGeometry(PyObject* module) {
  // NumPy's function table must be loaded before any array function here can run, so this precedes
  // registering anything that Python could call.
  if (!importNumpyCApi()) return -1;
  if (PyModule_AddFunctions(module, geometryFunctions) < 0) return -1;
  PyObject* type = PyType_FromModuleAndSpec(module, &locatorSpec, nullptr);
  if (!type) return -1;
  const int added = PyModule_AddObjectRef(module, "Locator", type);
  // PyModule_AddObjectRef takes its own reference and never steals this one, so it is dropped
  // whether or not adding succeeded.
  Py_DECREF(type);
  return added;
}

} // namespace kivopy
