// The module channel_domain_ext: its one method, compute_fluxes_channel_ext,
// and its registration, which binds NumPy's C-API table at import and makes
// the attribute names that every call reads.
#define CHANNEL_NUMPY_API_OWNER
#include "host/access.hpp"
#include "host/call_arrays.hpp"
#include "host/errors.hpp"
#include "host/names.hpp"
#include "kernel/channel_flux.hpp"

extern "C" __attribute__((visibility("default"))) PyObject *
compute_fluxes_channel_ext(PyObject *self, PyObject *args);

namespace {

using namespace channel_host;

// What each module object keeps: the interned attribute names.
struct module_state {
    attribute_names names;
};

// The first two lines give help() and inspect the signature.
const char method_doc[] =
    "compute_fluxes_channel_ext(timestep, domain, area, discharge, elevation, height, "
    "velocity, width, /)\n"
    "--\n"
    "\n"
    "Compute the fluxes of one explicit step and the Courant-limited time step.\n"
    "\n"
    "At both ends of every line element an HLL flux with hydrostatic reconstruction\n"
    "of the water height gives the element's net flux of wetted area and of\n"
    "discharge and its largest wave speed s.\n"
    "\n"
    "Arguments (positional only):\n"
    "  timestep  the bound of the time step, a real number.\n"
    "  domain    an object with the settings epsilon, g, h0 and CFL (real numbers;\n"
    "            h0 is not used) and the arrays\n"
    "              neighbours          integers, shape (N, 2) or (2*N,): the element\n"
    "                                  facing each end, or boundary slot -n-1 for n < 0;\n"
    "              neighbour_vertices  integers, the same shape: the facing end, 0 or 1;\n"
    "              normals             any array, never read;\n"
    "              areas               the element lengths, shape (N,);\n"
    "              max_speed_array     float64, shape (N,), written.\n"
    "  area, discharge, elevation, height, velocity, width\n"
    "            the six quantities, each with vertex_values (the values at the two\n"
    "            ends of every element, shape (N, 2) or (2*N,); area's is (N, 2) and\n"
    "            gives N) and boundary_values (one per boundary slot, shape (B,));\n"
    "            area and discharge also with explicit_update (float64, shape (N,),\n"
    "            written).\n"
    "  Inputs of another integer or real type are converted when no value changes\n"
    "  (to int32 for the connectivity, to float64 otherwise); none is modified.\n"
    "\n"
    "Writes, in place:\n"
    "  area.explicit_update, discharge.explicit_update: the rates of change\n"
    "    -(net flux) / areas; max_speed_array: s.\n"
    "  Each must be the caller's own writeable, C-contiguous float64 array that\n"
    "  shares no memory with any other array of the call.\n"
    "\n"
    "Returns the float timestep lowered to every element's Courant limit\n"
    "CFL * 0.5 * areas[k] / s (and that of its end-1 neighbour's length) where\n"
    "s > epsilon.\n"
    "\n"
    "Raises RuntimeError, before anything is written, for arguments that do not\n"
    "parse, a setting that is not a number, and an array that is missing, not an\n"
    "array, of the wrong shape or type, out of range, or that a conversion would\n"
    "change; an error raised while reading an attribute becomes the cause of the\n"
    "RuntimeError, except KeyboardInterrupt, SystemExit and MemoryError, which\n"
    "pass through unchanged. A missing setting (AttributeError) reads as 0.0 with\n"
    "a RuntimeWarning.";

const char module_doc[] =
    "Fluxes of one explicit finite-volume step of one-dimensional open-channel flow.\n"
    "\n"
    "compute_fluxes_channel_ext(timestep, domain, area, discharge, elevation, height,\n"
    "velocity, width) computes, at both ends of every line element of the domain's\n"
    "mesh, an HLL flux with hydrostatic reconstruction of the water height, writes\n"
    "each element's rates of change of wetted area and discharge and its largest\n"
    "wave speed into the caller's arrays, and returns the largest time step that\n"
    "the Courant condition allows.\n"
    "\n"
    "The library also exports C routines for other native modules (util_ext.h):\n"
    "attribute access, numeric helpers and array printers, and the flux kernel\n"
    "itself, _flux_function_channel and _compute_fluxes_channel_ext.";

PyMethodDef MethodTable[] = {
    {"compute_fluxes_channel_ext", compute_fluxes_channel_ext, METH_VARARGS, method_doc},
    {nullptr, nullptr, 0, nullptr},
};

int clear_state(PyObject *module)
{
    auto *state = static_cast<module_state *>(PyModule_GetState(module));
    if (state != nullptr) {
        state->names.clear();
    }
    return 0;
}

void free_state(void *module) { clear_state(static_cast<PyObject *>(module)); }

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "channel_domain_ext", module_doc, sizeof(module_state),
    MethodTable,           nullptr,              nullptr,    clear_state,
    free_state,
};

// The names of the module that `self` is, or of the module that the
// interpreter has registered when the C function is called without it.
const attribute_names *names_of(PyObject *self)
{
    if (self == nullptr || !PyModule_Check(self) || PyModule_GetDef(self) != &module_definition) {
        self = PyState_FindModule(&module_definition); // borrowed
    }
    const module_state *state =
        self != nullptr ? static_cast<const module_state *>(PyModule_GetState(self)) : nullptr;
    if (state == nullptr || !state->names.ready()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "comp_flux_channel_ext: the module channel_domain_ext is not initialised");
        return nullptr;
    }
    return &state->names;
}

// A missing setting reads as 0.0 and the call goes on. A result cannot be
// returned with an error pending, so the RuntimeError of the access routine
// becomes a RuntimeWarning with its text. False when the warning is raised as
// an error.
bool pending_error_to_warning()
{
    PyObject *error = take_pending_error();
    PyObject *text = error != nullptr ? PyObject_Str(error) : nullptr;
    Py_XDECREF(error);
    if (text == nullptr) {
        return false;
    }
    const char *utf8 = PyUnicode_AsUTF8(text);
    const int status = utf8 != nullptr ? PyErr_WarnEx(PyExc_RuntimeWarning, utf8, 1) : -1;
    Py_DECREF(text);
    return status == 0;
}

// The four settings. Only a missing attribute is a missing setting; an
// attribute that raises something else, or is not a number, stops the call
// (KeyboardInterrupt and MemoryError as they are, others as the cause of a
// RuntimeError).
bool read_settings(PyObject *domain, const attribute_names &names, double o_values[4])
{
    for (int i = 0; i < 4; ++i) {
        const int id = NAME_EPSILON + i;
        const char *text = attribute_names::text[id];
        const char *type_name = nullptr;
        switch (read_double(domain, names[id], text, &o_values[i], &type_name)) {
        case read_status::ok:
            break;
        case read_status::missing:
            if (!pending_error_to_warning()) {
                return false;
            }
            break;
        case read_status::failed:
            if (!pending_error_passes_through()) {
                raise_from_pending("comp_flux_channel_ext: the domain's %s could not be read",
                                   text);
            }
            return false;
        case read_status::not_a_number:
            if (!pending_error_passes_through()) {
                raise_from_pending(
                    "comp_flux_channel_ext: the domain's %s must be a real number, found %s",
                    text, type_name);
            }
            return false;
        }
    }
    return true;
}

} // namespace

PyObject *compute_fluxes_channel_ext(PyObject *self, PyObject *args)
{
    double timestep;
    PyObject *objects[OBJECT_COUNT]; // domain, area, discharge, elevation, height, velocity, width
    if (!PyArg_ParseTuple(args, "dOOOOOOO", &timestep, &objects[0], &objects[1], &objects[2],
                          &objects[3], &objects[4], &objects[5], &objects[6])) {
        raise_from_pending(
            "comp_flux_channel_ext: compute_fluxes_channel_ext could not parse input");
        return nullptr;
    }
    const attribute_names *names = names_of(self);
    if (names == nullptr) {
        return nullptr;
    }

    double settings[4]; // epsilon, g, h0, CFL
    if (!read_settings(objects[0], *names, settings)) {
        return nullptr;
    }

    call_arrays arrays;
    int32_t n;
    if (!arrays.fetch(objects, *names) || !prepare_arrays(arrays, &n)) {
        return nullptr; // reported; `arrays` releases what it holds
    }

    const double dt = _compute_fluxes_channel_ext(
        settings[3], timestep, settings[0], settings[1], settings[2],
        arrays.data<int32_t>(NEIGHBOURS), arrays.data<int32_t>(NEIGHBOUR_VERTICES),
        arrays.data<double>(NORMALS), arrays.data<double>(AREAS),
        arrays.data<double>(VERTEX_VALUES + 0), arrays.data<double>(VERTEX_VALUES + 1),
        arrays.data<double>(VERTEX_VALUES + 2), arrays.data<double>(VERTEX_VALUES + 3),
        arrays.data<double>(VERTEX_VALUES + 4), arrays.data<double>(VERTEX_VALUES + 5),
        arrays.data<double>(BOUNDARY_VALUES + 0), arrays.data<double>(BOUNDARY_VALUES + 1),
        arrays.data<double>(BOUNDARY_VALUES + 2), arrays.data<double>(BOUNDARY_VALUES + 3),
        arrays.data<double>(BOUNDARY_VALUES + 4), arrays.data<double>(BOUNDARY_VALUES + 5),
        arrays.data<double>(AREA_UPDATE), arrays.data<double>(DISCHARGE_UPDATE), n,
        arrays.data<double>(MAX_SPEED));

    arrays.release();
    return PyFloat_FromDouble(dt);
}

namespace {

// Binds NumPy's C-API table into PyArray_API. A NumPy that cannot be imported,
// or whose table is too old for these headers, fails the import. A table that
// is absent, or not published as a plain capsule, leaves PyArray_API null:
// the module still imports and every array fetch then fails.
int bind_numpy()
{
    PyObject *core = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (core == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        core = PyImport_ImportModule("numpy.core._multiarray_umath"); // NumPy 1.x
    }
    if (core == nullptr) {
        return -1;
    }
    PyObject *capsule = PyDict_GetItemString(PyModule_GetDict(core), "_ARRAY_API"); // borrowed
    void *table = nullptr;
    if (capsule != nullptr && PyCapsule_CheckExact(capsule)) {
        table = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    }
    Py_DECREF(core); // the capsule's module stays imported in sys.modules
    if (table == nullptr) {
        PyErr_Clear();
        return 0;
    }

    // NumPy's own checks: the running ABI must not be newer than the headers',
    // and its feature level not older than the C-API floor we compile for.
    PyArray_API = static_cast<void **>(table);
    const unsigned int abi = PyArray_GetNDArrayCVersion();
    if (abi > NPY_VERSION) {
        PyArray_API = nullptr;
        PyErr_Format(PyExc_ImportError,
                     "channel_domain_ext was built for NumPy ABI version 0x%x, but the installed "
                     "NumPy has ABI version 0x%x",
                     static_cast<unsigned int>(NPY_VERSION), abi);
        return -1;
    }
    const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < NPY_FEATURE_VERSION) {
        PyArray_API = nullptr;
        PyErr_Format(PyExc_ImportError,
                     "channel_domain_ext needs NumPy C-API version 0x%x or later, but the "
                     "installed NumPy has C-API version 0x%x",
                     static_cast<unsigned int>(NPY_FEATURE_VERSION), feature);
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    return 0;
}

// module.attribute = a capsule of `pointer` named `name`; false with the
// error set when that fails (the capsule released).
bool add_capsule(PyObject *module, const char *attribute, void *pointer, const char *name)
{
    PyObject *capsule = PyCapsule_New(pointer, name, nullptr);
    if (capsule == nullptr || PyModule_AddObject(module, attribute, capsule) < 0) {
        Py_XDECREF(capsule);
        return false;
    }
    return true;
}

} // namespace

PyMODINIT_FUNC PyInit_channel_domain_ext(void)
{
    PyObject *module = PyModule_Create(&module_definition);
    if (module == nullptr) {
        return nullptr;
    }
    auto *state = static_cast<module_state *>(PyModule_GetState(module));
    // Which copy of the kernel's vector loop runs, for the tests of both.
    if (!state->names.intern() || bind_numpy() < 0 ||
        PyModule_AddStringConstant(module, "_kernel_path", channel_kernel::vector_path()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The exported sweep for other native code (the framework's engine), and
    // the sweep over the faces of a chain, each as a capsule whose name says
    // what it holds and the version of its signature: a caller checks the
    // name, never takes a bare address.
    if (!add_capsule(module, "_sweep", reinterpret_cast<void *>(&_compute_fluxes_channel_ext),
                     "channel_domain_ext._sweep.v1") ||
        !add_capsule(module, "_faces", reinterpret_cast<void *>(&_compute_fluxes_channel_faces),
                     "channel_domain_ext._faces.v1")) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
