// The module channel_domain_ext: its one method, compute_fluxes_channel_ext,
// and its registration, which binds NumPy's C-API table at import.
#define CHANNEL_NUMPY_API_OWNER
#include "host/access.hpp"
#include "host/call_arrays.hpp"
#include "kernel/channel_flux.hpp"

#include <cstdarg>

namespace {

using namespace channel_host;

// Replaces the pending error by a RuntimeError with the formatted text and
// keeps the replaced error as its cause.
void raise_from_pending(const char *format, ...)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *cause = PyErr_GetRaisedException();
#else
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback != nullptr && cause != nullptr) {
        PyException_SetTraceback(cause, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    va_list vargs;
    va_start(vargs, format);
    PyObject *text = PyUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    if (text == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    PyObject *error = PyObject_CallOneArg(PyExc_RuntimeError, text);
    Py_DECREF(text);
    if (error == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    if (cause != nullptr) {
        Py_INCREF(cause);
        PyException_SetContext(error, cause); // steals the new reference
        PyException_SetCause(error, cause); // steals the reference
    }
    PyErr_SetObject(PyExc_RuntimeError, error);
    Py_DECREF(error);
}

// A missing setting reads as 0.0 and the call goes on. A result cannot be
// returned with an error pending, so the RuntimeError of the access routine
// becomes a RuntimeWarning with its text. False when the warning is raised as
// an error.
bool pending_error_to_warning()
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *error = PyErr_GetRaisedException();
#else
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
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

bool read_settings(PyObject *domain, double *o_epsilon, double *o_g, double *o_h0, double *o_cfl)
{
    static const char *const names[4] = {"epsilon", "g", "h0", "CFL"};
    double *const values[4] = {o_epsilon, o_g, o_h0, o_cfl};
    for (int i = 0; i < 4; ++i) {
        const char *type_name = nullptr;
        switch (read_double(domain, names[i], values[i], &type_name)) {
        case read_status::ok:
            break;
        case read_status::missing:
            if (!pending_error_to_warning()) {
                return false;
            }
            break;
        case read_status::not_a_number:
            raise_from_pending("comp_flux_channel_ext: the domain's %s must be a real number, "
                               "found %s",
                               names[i], type_name);
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject *
compute_fluxes_channel_ext(PyObject * /*self*/, PyObject *args)
{
    double timestep;
    PyObject *domain, *area, *discharge, *elevation, *height, *velocity, *width;
    if (!PyArg_ParseTuple(args, "dOOOOOOO", &timestep, &domain, &area, &discharge, &elevation,
                          &height, &velocity, &width)) {
        raise_from_pending(
            "comp_flux_channel_ext: compute_fluxes_channel_ext could not parse input");
        return nullptr;
    }

    double epsilon, g, h0, cfl;
    if (!read_settings(domain, &epsilon, &g, &h0, &cfl)) {
        return nullptr;
    }

    PyObject *const objects[7] = {domain, area, discharge, elevation, height, velocity, width};
    call_arrays arrays;
    for (int slot = 0; slot < ARRAY_COUNT; ++slot) {
        const array_source &source = array_sources[slot];
        arrays.slot_[slot] = fetch_consecutive_array(objects[source.object], source.attribute,
                                                     &arrays.in_place_[slot]);
        if (arrays.slot_[slot] == nullptr) {
            return nullptr; // the access routine has reported; `arrays` releases the rest
        }
    }

    int32_t n;
    if (!prepare_arrays(arrays, objects, &n)) {
        return nullptr;
    }

    const double dt = _compute_fluxes_channel_ext(
        cfl, timestep, epsilon, g, h0, arrays.data<int32_t>(NEIGHBOURS),
        arrays.data<int32_t>(NEIGHBOUR_VERTICES), arrays.data<double>(NORMALS),
        arrays.data<double>(AREAS), arrays.data<double>(VERTEX_VALUES + 0),
        arrays.data<double>(VERTEX_VALUES + 1), arrays.data<double>(VERTEX_VALUES + 2),
        arrays.data<double>(VERTEX_VALUES + 3), arrays.data<double>(VERTEX_VALUES + 4),
        arrays.data<double>(VERTEX_VALUES + 5), arrays.data<double>(BOUNDARY_VALUES + 0),
        arrays.data<double>(BOUNDARY_VALUES + 1), arrays.data<double>(BOUNDARY_VALUES + 2),
        arrays.data<double>(BOUNDARY_VALUES + 3), arrays.data<double>(BOUNDARY_VALUES + 4),
        arrays.data<double>(BOUNDARY_VALUES + 5), arrays.data<double>(AREA_UPDATE),
        arrays.data<double>(DISCHARGE_UPDATE), n, arrays.data<double>(MAX_SPEED));

    arrays.release();
    return Py_BuildValue("d", dt);
}

namespace {

PyMethodDef MethodTable[] = {
    {"compute_fluxes_channel_ext", compute_fluxes_channel_ext, METH_VARARGS, "Print out"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "channel_domain_ext", nullptr, -1, MethodTable,
    nullptr,               nullptr,              nullptr, nullptr,
};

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

} // namespace

PyMODINIT_FUNC PyInit_channel_domain_ext(void)
{
    PyObject *module = PyModule_Create(&module_definition);
    if (module == nullptr) {
        return nullptr;
    }
    if (bind_numpy() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
