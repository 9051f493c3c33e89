// openchannel._engine: the host side of the framework's native step. An
// Engine holds views of the simulation's arrays (taken once, through the
// buffer protocol, and kept until it is freed) and runs the passes of
// passes.hpp and the steps of step.hpp on them; the flux is the module's own
// sweep, whose address the caller hands in.
//
// Every method is a thin adapter: parse, call the pass, build the result. A
// failed step raises StepError(code, element, value, time, dt), which the
// framework turns into its own error.
#include "binding.hpp"
#include "envelope.hpp"
#include "hancock.hpp"
#include "sections.hpp"
#include "threads.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace binding {

PyObject *step_error = nullptr; // openchannel._engine.StepError

PyObject *raise_step_error(const engine::error &e)
{
    if (e.code == engine::HOST_FAILED) {
        return nullptr; // the host's own error is set
    }
    PyObject *args = Py_BuildValue("(iLddd)", e.code, static_cast<long long>(e.element),
                                   e.value, e.time, e.dt);
    if (args != nullptr) {
        PyErr_SetObject(step_error, args);
        Py_DECREF(args);
    }
    return nullptr;
}

} // namespace binding

namespace {

using namespace binding;

void release_laterals(Engine *self)
{
    for (int i = self->lateral_views_held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->lateral_views[i]);
    }
    PyMem_Free(self->lateral_views);
    PyMem_Free(self->laterals);
    self->lateral_views = nullptr;
    self->laterals = nullptr;
    self->lateral_views_held = 0;
    self->lateral_count = 0;
    if (self->state != nullptr) {
        for (engine::channel &c : self->state->m.parts) {
            c.laterals = nullptr;
            c.lateral_count = 0;
            c.lateral_inflow = 0.0;
        }
        for (auto &p : self->state->pieces) {
            p.clear();
        }
        for (auto &p : self->state->sources) {
            p.clear();
        }
    }
}

void Engine_dealloc(Engine *self)
{
    if (self->state != nullptr) {
        for (engine::channel &c : self->state->m.parts) {
            delete c.blocks;
            c.blocks = nullptr;
        }
    }
    release_laterals(self);
    delete self->state;
    self->state = nullptr;
    for (int i = self->held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->views[i]);
    }
    for (int i = self->tables_held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->tables[i]);
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject *>(self));
    Py_DECREF(type); // instances of a heap type hold a reference to it
}

// Engine(arrays, settings, flux_address, upstream, downstream, faces=None) for
// one channel, or Engine(arrays, settings, flux_address, topology=...,
// faces=None); faces: the module's face sweep capsule, which then serves
// every part whose elements form a chain:
//   arrays:   the channel's arrays in the order of array_slots, each part's
//             faces and slots one after the other
//   settings: (g, epsilon, h0, cfl, order, limiter, scheme, friction law, RK2 retries)
//   boundary: (kind, is_depth, value series, level series)
//   topology: {"first": int32 first element of every part and N,
//              "boundaries": 2 per part (None where joined),
//              "junctions": ((storage, floor, ((part, side), ...)), ...),
//              "structures": ((kind, 8 parameters, left part), ...),
//              and the float64 arrays junction_level, junction_volume,
//              junction_rate, saved_volume (per junction), end_flux (per
//              junction end), structure_discharge and uncapped (per structure)
//              and last_dt (1: the last stage's step, inf before any)}
int Engine_init(Engine *self, PyObject *args, PyObject *kwargs)
{
    if (self->held > 0 || self->tables_held > 0 || self->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "an Engine is set up once");
        return -1;
    }
    PyObject *arrays, *settings, *address, *upstream = nullptr, *downstream = nullptr, *topology = nullptr;
    PyObject *faces = Py_None;
    static const char *keywords[] = {"arrays", "settings", "flux", "upstream",
                                     "downstream", "topology", "faces", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!|O!O!$OO", const_cast<char **>(keywords),
                                     &PyDict_Type, &arrays, &PyDict_Type, &settings,
                                     &PyCapsule_Type, &address, &PyTuple_Type, &upstream,
                                     &PyTuple_Type, &downstream, &topology, &faces)) {
        return -1;
    }
    self->state = new (std::nothrow) engine_state();
    if (self->state == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    engine::channel &c = self->channel;
    std::memset(&c, 0, sizeof(c));
    if (!parse_settings(self, settings)) {
        return -1;
    }
    if ((c.order != 1 && c.order != 2) ||
        c.limiter < engine::LIMITER_MINMOD || c.limiter > engine::LIMITER_ADAPTIVE ||
        (self->scheme != engine::SCHEME_EULER && self->scheme != engine::SCHEME_RK2 &&
         self->scheme != engine::SCHEME_RK3 && self->scheme != engine::SCHEME_SSPRK43 &&
         self->scheme != engine::SCHEME_HANCOCK) ||
        !engine::known_friction_law(c.friction_law) ||
        self->max_retries < 1) {
        PyErr_SetString(PyExc_ValueError, "unknown order, limiter, scheme or friction law");
        return -1;
    }
    // the flux module's sweep, from its capsule of that name and version
    if (!PyCapsule_IsValid(address, sweep_capsule)) {
        PyErr_Format(PyExc_TypeError, "the flux sweep must be channel_domain_ext's capsule %s", sweep_capsule);
        return -1;
    }
    self->sweep.elements = reinterpret_cast<decltype(self->sweep.elements)>(PyCapsule_GetPointer(address, sweep_capsule));
    if (self->sweep.elements == nullptr) {
        return -1;
    }
    // and its face sweep, if given (None: the element sweep everywhere)
    self->sweep.faces = nullptr;
    if (faces != Py_None) {
        if (!PyCapsule_IsValid(faces, faces_capsule)) {
            PyErr_Format(PyExc_TypeError, "the face sweep must be channel_domain_ext's capsule %s or None",
                         faces_capsule);
            return -1;
        }
        self->sweep.faces = reinterpret_cast<decltype(self->sweep.faces)>(PyCapsule_GetPointer(faces, faces_capsule));
        if (self->sweep.faces == nullptr) {
            return -1;
        }
    }
    self->faces_given = self->sweep.faces;
    // every array by its name, and no other
    PyObject *given[array_count];
    for (int i = 0; i < array_count; ++i) {
        given[i] = PyDict_GetItemString(arrays, array_slots[i].name);
        if (given[i] == nullptr) {
            PyErr_Format(PyExc_ValueError, "arrays: no %s", array_slots[i].name);
            return -1;
        }
    }
    if (PyDict_Size(arrays) != array_count) {
        PyErr_Format(PyExc_ValueError, "an Engine takes the %d arrays of ARRAYS, not %zd", array_count,
                     PyDict_Size(arrays));
        return -1;
    }
    // N from the first array, every other length from N and the parts
    Py_buffer first;
    if (PyObject_GetBuffer(given[0], &first, PyBUF_C_CONTIGUOUS) != 0) {
        return -1;
    }
    const Py_ssize_t n = first.len / 8;
    PyBuffer_Release(&first);
    if (n < 1 || n > INT32_MAX / 8) {
        PyErr_Format(PyExc_ValueError, "a channel needs 1 to %d elements, not %zd",
                     INT32_MAX / 8, n);
        return -1;
    }
    if (!parse_topology(self, topology, n, upstream, downstream)) {
        return -1;
    }
    engine::model &m = self->state->m;
    const Py_ssize_t parts = static_cast<Py_ssize_t>(m.first.size()) - 1;
    for (int i = 0; i < array_count; ++i) {
        const array_slot &s = array_slots[i];
        if (!take_view(given[i], s.type, s.per_element * n + s.extra * parts,
                       s.written, s.name, &self->views[i])) {
            return -1;
        }
        self->held = i + 1;
    }
    auto d = [self](int i) { return static_cast<double *>(self->views[i].buf); };
    c.n = static_cast<int32_t>(n);
    c.centroids = d(0);
    c.lengths = d(1);
    c.half_lengths = d(2);
    c.neighbours = static_cast<const int32_t *>(self->views[3].buf);
    c.neighbour_vertices = static_cast<const int32_t *>(self->views[4].buf);
    c.normals = d(5);
    c.friction = d(6);
    c.bed_ends = d(7);
    c.area = {d(8), d(9), d(10), d(11)};
    c.discharge = {d(12), d(13), d(14), d(15)};
    c.elevation = {d(16), d(17), d(18), nullptr};
    c.height = {d(19), d(20), d(21), nullptr};
    c.velocity = {d(22), d(23), d(24), nullptr};
    c.width = {d(25), d(26), d(27), nullptr};
    c.max_speed = d(28);
    c.stage_jump = d(29);
    c.jump = d(30);
    c.face_flux = d(31);
    c.limits = d(32);
    c.differences = d(33);
    c.first_area_rate = d(34);
    c.first_discharge_rate = d(35);
    c.saved_area = d(36);
    c.saved_discharge = d(37);
    c.discharge_before = d(38);
    c.area_before = d(38) + n;
    c.face_width = d(39);
    c.width_factor = d(40);
    c.face_pressure = d(41);
    // every neighbour must be an element of its own part or one of its two slots
    for (Py_ssize_t p = 0; p < parts; ++p) {
        const Py_ssize_t size = m.first[p + 1] - m.first[p];
        for (Py_ssize_t v = 2 * m.first[p]; v < 2 * m.first[p + 1]; ++v) {
            const int32_t nb = c.neighbours[v], end = c.neighbour_vertices[v];
            if (nb < -2 || nb >= size || (nb >= 0 && end != 0 && end != 1)) {
                PyErr_Format(PyExc_ValueError, "neighbours: entry %zd names no element or slot", v);
                return -1;
            }
        }
    }
    self->state->step_keep.assign(5 * static_cast<std::size_t>(n + parts), 0.0);
    c.step_keep = self->state->step_keep.data();
    c.stepped = false;
    c.sloped = false;
    engine::split_parts(m, c);
    for (engine::channel &part : m.parts) {
        for (int32_t f = 1; f < part.n; ++f) {
            part.stepped |= part.bed_ends[2 * f - 1] != part.bed_ends[2 * f];
        }
        for (int32_t k = 0; k < part.n; ++k) {
            part.sloped |= part.bed_ends[2 * k] != part.bed_ends[2 * k + 1];
        }
    }
    if (m.last_dt == &self->state->own_last_dt) {
        *m.last_dt = std::numeric_limits<double>::infinity();
    }
    self->state->pieces.assign(parts, {});
    self->state->sources.assign(parts, {});
    return 0;
}

// Whether the object behind `view` still exports the same memory: an array
// resized or reallocated since the engine took it would leave the engine
// writing memory that is no longer the array's.
bool unmoved(const Py_buffer &view)
{
    Py_buffer now;
    if (view.obj == nullptr || PyObject_GetBuffer(view.obj, &now, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = now.buf == view.buf && now.len == view.len;
    PyBuffer_Release(&now);
    return same;
}

bool ready(Engine *self)
{
    if (self->held != array_count || self->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the Engine is not set up");
        return false;
    }
    for (int i = 0; i < array_count; ++i) {
        if (!unmoved(self->views[i])) {
            PyErr_Format(PyExc_RuntimeError,
                         "the engine's array %s was resized or reallocated; the engine refuses to run on it",
                         array_slots[i].name);
            return false;
        }
    }
    for (const Py_buffer &v : self->state->views) {
        if (!unmoved(v)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "an array of the engine's topology or tables was resized or reallocated; the engine "
                            "refuses to run on it");
            return false;
        }
    }
    for (int i = 0; i < self->lateral_views_held; ++i) {
        if (!unmoved(self->lateral_views[i])) {
            PyErr_SetString(PyExc_RuntimeError,
                            "a lateral inflow's array was resized or reallocated; the engine refuses to run on it");
            return false;
        }
    }
    return true;
}


// The per-pass methods that read neighbours work on an engine of one part.
#define ENGINE_ONE_PART(self, c)                                                             \
    if (self->state->m.parts.size() != 1) {                                                  \
        PyErr_SetString(PyExc_ValueError, "this pass runs on an engine of one part");        \
        return nullptr;                                                                      \
    }                                                                                        \
    engine::channel &c = self->state->m.parts[0];

#define ENGINE_READY(self)                                                                   \
    Engine *self = reinterpret_cast<Engine *>(py_self);                                      \
    if (!ready(self)) {                                                                      \
        return nullptr;                                                                      \
    }

// ---- one method per pass ------------------------------------------------------

PyObject *Engine_update_derived(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::update_derived(self->state->m.whole);
    Py_RETURN_NONE;
}

PyObject *Engine_reconstruct(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    c.sharpen = self->state->m.whole.sharpen;
    engine::reconstruct(c);
    Py_RETURN_NONE;
}

PyObject *Engine_fill_boundaries(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double t = PyFloat_AsDouble(arg);
    if (t == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    ENGINE_ONE_PART(self, c);
    engine::error e{};
    if (engine::fill_boundaries(c, self->state->m.bounds.data(), t, e) != engine::OK) {
        return raise_step_error(e);
    }
    Py_RETURN_NONE;
}

PyObject *Engine_set_value(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int slot, which;
    double value;
    if (!PyArg_ParseTuple(args, "iid", &slot, &which, &value)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    if (slot < 0 || slot >= static_cast<int>(m.bounds.size()) || which < 0 || which > 1) {
        PyErr_SetString(PyExc_ValueError, "set_value: no such slot, or a series other than 0 or 1");
        return nullptr;
    }
    engine::series &s = which == 0 ? m.bounds[slot].value : m.bounds[slot].level;
    if (s.kind != engine::series::GIVEN) {
        PyErr_SetString(PyExc_ValueError, "set_value: that series is not given per stage");
        return nullptr;
    }
    s.value = value;
    Py_RETURN_NONE;
}

// set_laterals(forms): the lateral inflows, each (first, shares, length,
// series form); replaces those set before. On a bad form nothing changes.
PyObject *Engine_set_laterals(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    if (!PyTuple_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "set_laterals takes a tuple of lateral inflows");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(arg);
    const int32_t n = self->channel.n;
    if (count > 1000000) {
        PyErr_SetString(PyExc_ValueError, "set_laterals: at most a million lateral inflows");
        return nullptr;
    }
    auto *laterals = static_cast<engine::lateral *>(PyMem_Calloc(count > 0 ? count : 1, sizeof(engine::lateral)));
    auto *views = static_cast<Py_buffer *>(PyMem_Calloc(3 * (count > 0 ? count : 1), sizeof(Py_buffer)));
    int held = 0;
    bool ok = laterals != nullptr && views != nullptr;
    if (!ok) {
        PyErr_NoMemory();
    }
    for (Py_ssize_t j = 0; ok && j < count; ++j) {
        engine::lateral &l = laterals[j];
        int first;
        PyObject *shares, *form;
        ok = PyArg_ParseTuple(PyTuple_GET_ITEM(arg, j), "iOdO!", &first, &shares, &l.length,
                              &PyTuple_Type, &form) != 0;
        if (!ok) {
            break;
        }
        ok = take_view(shares, 'd', -1, false, "lateral shares", &views[held]);
        if (!ok) {
            break;
        }
        ++held;
        const Py_ssize_t size = views[held - 1].len / 8;
        if (first < 0 || size < 1 || first + size > n) {
            PyErr_Format(PyExc_ValueError, "lateral inflow %zd: elements %d to %zd lie outside the channel",
                         j, first, first + size - 1);
            ok = false;
            break;
        }
        l.first = first;
        l.count = static_cast<int32_t>(size);
        l.share = static_cast<const double *>(views[held - 1].buf);
        ok = parse_series_into(form, "lateral rate", l.rate, views, held);
        if (ok && l.rate.kind == engine::series::NONE) {
            PyErr_SetString(PyExc_ValueError, "a lateral inflow needs a rate");
            ok = false;
        }
    }
    if (!ok) {
        for (int i = held - 1; i >= 0; --i) {
            PyBuffer_Release(&views[i]);
        }
        PyMem_Free(views);
        PyMem_Free(laterals);
        return nullptr;
    }
    release_laterals(self);
    self->laterals = laterals;
    self->lateral_views = views;
    self->lateral_views_held = held;
    self->lateral_count = static_cast<int32_t>(count);
    // each part gets the piece of every inflow over its elements, in the
    // inflows' order; the first piece carries the inflow's length
    engine::model &m = self->state->m;
    const int32_t parts = static_cast<int32_t>(m.parts.size());
    for (Py_ssize_t j = 0; j < count; ++j) {
        const engine::lateral &l = laterals[j];
        bool first_piece = true;
        for (int32_t p = 0; p < parts; ++p) {
            const int32_t lo = m.first[p] > l.first ? m.first[p] : l.first;
            const int32_t hi = m.first[p + 1] < l.first + l.count ? m.first[p + 1] : l.first + l.count;
            if (lo >= hi) {
                continue;
            }
            engine::lateral piece = l;
            piece.first = lo - m.first[p];
            piece.count = hi - lo;
            piece.share = l.share + (lo - l.first);
            piece.length = first_piece ? l.length : 0.0;
            first_piece = false;
            self->state->pieces[p].push_back(piece);
            self->state->sources[p].push_back(static_cast<int32_t>(j));
        }
    }
    for (int32_t p = 0; p < parts; ++p) {
        m.parts[p].laterals = self->state->pieces[p].data();
        m.parts[p].lateral_count = static_cast<int32_t>(self->state->pieces[p].size());
        m.parts[p].lateral_inflow = 0.0;
    }
    Py_RETURN_NONE;
}

// set_lateral_value(j, value): lateral inflow j's rate for the next stages
// (a rate given per stage).
PyObject *Engine_set_lateral_value(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int j;
    double value;
    if (!PyArg_ParseTuple(args, "id", &j, &value)) {
        return nullptr;
    }
    if (j < 0 || j >= self->lateral_count || self->laterals[j].rate.kind != engine::series::GIVEN) {
        PyErr_SetString(PyExc_ValueError, "set_lateral_value: not a lateral inflow given per stage");
        return nullptr;
    }
    self->laterals[j].rate.value = value;
    for (std::size_t p = 0; p < self->state->pieces.size(); ++p) {
        for (std::size_t i = 0; i < self->state->pieces[p].size(); ++i) {
            if (self->state->sources[p][i] == j) {
                self->state->pieces[p][i].rate.value = value;
            }
        }
    }
    Py_RETURN_NONE;
}

// lateral_inflow(): the total lateral inflow rate of the last evaluation (m^2/s).
PyObject *Engine_lateral_inflow(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double total = 0.0;
    bool any = false;
    for (const engine::channel &c : self->state->m.parts) {
        if (c.lateral_count > 0) {
            total = any ? total + c.lateral_inflow : c.lateral_inflow;
            any = true;
        }
    }
    return PyFloat_FromDouble(total);
}

PyObject *Engine_flux(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double bound = PyFloat_AsDouble(arg);
    if (bound == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    ENGINE_ONE_PART(self, c);
    return PyFloat_FromDouble(engine::flux(c, self->sweep, bound));
}

PyObject *Engine_face_states(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::face_states(c);
    Py_RETURN_NONE;
}

// set_external(slot, z, h, q, u, imposed): a slot that the caller fills, and
// the mass flux its boundary imposes (None: none).
PyObject *Engine_set_external(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int slot;
    double z, h, q, u;
    PyObject *imposed;
    if (!PyArg_ParseTuple(args, "iddddO", &slot, &z, &h, &q, &u, &imposed)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    if (slot < 0 || slot >= static_cast<int>(m.bounds.size()) || m.coupled[slot] ||
        m.bounds[slot].kind != engine::BOUNDARY_EXTERNAL) {
        PyErr_SetString(PyExc_ValueError, "set_external: not a slot that the caller fills");
        return nullptr;
    }
    double flux = 0.0;
    if (imposed != Py_None) {
        flux = PyFloat_AsDouble(imposed);
        if (flux == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    engine::channel &c = m.parts[slot / 2];
    const int side = slot % 2;
    c.elevation.boundary[side] = z;
    c.height.boundary[side] = h;
    c.area.boundary[side] = h;
    c.discharge.boundary[side] = q;
    c.velocity.boundary[side] = u;
    c.imposed[side] = engine::imposed_flux(c, side, flux);
    c.has_imposed[side] = imposed != Py_None;
    Py_RETURN_NONE;
}

// set_settings(g, epsilon, h0, cfl): the domain's settings, when they change.
PyObject *Engine_set_settings(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double g, epsilon, h0, cfl;
    if (!PyArg_ParseTuple(args, "dddd", &g, &epsilon, &h0, &cfl)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    for (engine::channel *c : {&self->channel, &m.whole}) {
        c->g = g;
        c->epsilon = epsilon;
        c->h0 = h0;
        c->cfl = cfl;
    }
    for (engine::channel &c : m.parts) {
        c.g = g;
        c.epsilon = epsilon;
        c.h0 = h0;
        c.cfl = cfl;
    }
    Py_RETURN_NONE;
}

PyObject *Engine_restore(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::restore(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_face_fluxes(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::face_fluxes(c);
    Py_RETURN_NONE;
}

PyObject *Engine_bed_slope_source(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::bed_slope_source(c);
    Py_RETURN_NONE;
}

// blocked_passes(flag): whether a single channel's step may take its passes
// in the sweep's blocks (the default) or pass by pass; the results are the
// same.
PyObject *Engine_blocked_passes(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const int flag = PyObject_IsTrue(arg);
    if (flag < 0) {
        return nullptr;
    }
    self->state->m.blocked_passes = flag != 0;
    Py_RETURN_NONE;
}

// predict(dt0): the one-stage scheme's predictor on the vertex values
// (without lateral inflows).
PyObject *Engine_predict(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double dt0 = PyFloat_AsDouble(arg);
    if (dt0 == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    ENGINE_ONE_PART(self, c);
    engine::predict(c, dt0, nullptr, 0, c.n);
    Py_RETURN_NONE;
}

PyObject *Engine_boundary_fluxes(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double in, out;
    engine::boundary_fluxes(self->state->m, in, out);
    return Py_BuildValue("(dd)", in, out);
}

PyObject *Engine_courant_limit(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double dt;
    int64_t element;
    engine::courant_limit(self->state->m, dt, element);
    return Py_BuildValue("(dL)", dt, static_cast<long long>(element));
}

PyObject *Engine_sweeps(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    long long calls = 0;
    double seconds = 0.0;
    for (const engine::channel &c : self->state->m.parts) {
        calls += c.sweeps;
        seconds += c.sweep_seconds;
    }
    return Py_BuildValue("(Ld)", calls, seconds);
}

// pass_seconds(): {pass: seconds} of the stages in blocks so far (stages.hpp),
// summed over the parts; empty where no part has blocks.
PyObject *Engine_pass_seconds(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    static const char *const names[engine::sweep_blocks::PASS_KINDS] = {
        "differences", "vertices and faces", "slots and boundary faces", "sweep and rates",
        "sweep, rates and update", "update", "between passes",
        "the blocks in turn (vertex values, faces, sweep, rates, update)"};
    double seconds[engine::sweep_blocks::PASS_KINDS] = {};
    bool any = false;
    for (const engine::channel &c : self->state->m.parts) {
        if (c.blocks != nullptr) {
            any = true;
            for (int k = 0; k < engine::sweep_blocks::PASS_KINDS; ++k) {
                seconds[k] += c.blocks->pass_seconds[k];
            }
        }
    }
    PyObject *out = PyDict_New();
    if (out == nullptr || !any) {
        return out;
    }
    for (int k = 0; k < engine::sweep_blocks::PASS_KINDS; ++k) {
        PyObject *v = PyFloat_FromDouble(seconds[k]);
        if (v == nullptr || PyDict_SetItemString(out, names[k], v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return out;
}

// set_threads(n): the flux module's sweep on n threads (1: one call over
// the mesh); at most one thread per block of the sweep is used.
PyObject *Engine_set_threads(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %ld", n);
        return nullptr;
    }
    // every part of more than one block sweeps on threads of its own; the
    // blocks (and whether the face sweep serves) follow the connectivity
    for (engine::channel &c : self->state->m.parts) {
        engine::find_faces(c);
        delete c.blocks;
        c.blocks = nullptr;
        // a step's passes run in the sweep's blocks on one thread too
        // (stages.cpp, hancock.cpp), so that a block's arrays stay in cache
        if (engine::sweep_block_count(c.n) > 1) {
            try {
                c.blocks = new engine::sweep_blocks(c, static_cast<int>(n > 1024 ? 1024 : n));
            } catch (const std::exception &e) {
                PyErr_Format(PyExc_RuntimeError, "cannot start the sweep's threads: %s", e.what());
                return nullptr;
            }
        }
    }
    Py_RETURN_NONE;
}

// use_faces(flag): the module's face sweep on every part whose elements form
// a chain (True; an Engine made without it has none to use) or its element
// sweep everywhere (False). The results are the same bits either way.
PyObject *Engine_use_faces(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const int flag = PyObject_IsTrue(arg);
    if (flag < 0) {
        return nullptr;
    }
    self->sweep.faces = flag ? self->faces_given : nullptr;
    return PyBool_FromLong(self->sweep.faces != nullptr);
}

// The threads the sweep runs on.
PyObject *Engine_threads(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    long most = 1;
    for (const engine::channel &c : self->state->m.parts) {
        most = c.blocks != nullptr && c.blocks->threads > most ? c.blocks->threads : most;
    }
    return PyLong_FromLong(most);
}

PyObject *Engine_volume(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    return PyFloat_FromDouble(engine::volume(self->state->m));
}

PyObject *Engine_advance(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double dt, t_end;
    if (!PyArg_ParseTuple(args, "dd", &dt, &t_end)) {
        return nullptr;
    }
    engine::error e{};
    if (engine::advance(self->state->m, dt, t_end, e) != engine::OK) {
        return raise_step_error(e);
    }
    Py_RETURN_NONE;
}

PyObject *Engine_save(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::save(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_average_with_saved(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::average_with_saved(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_combine_with_saved(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double w = PyFloat_AsDouble(arg);
    if (w == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!(w >= 0.0 && w <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "the weight of a combination lies in [0, 1]");
        return nullptr;
    }
    engine::combine_with_saved(self->state->m, w);
    Py_RETURN_NONE;
}

PyObject *Engine_keep_rates(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::channel &c = self->state->m.whole;
    engine::copy_pair(c.n, c.area.update, c.discharge.update, c.first_area_rate,
                      c.first_discharge_rate);
    c.sharpen = true;
    Py_RETURN_NONE;
}

PyObject *Engine_first_stage(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    self->state->m.whole.sharpen = false;
    Py_RETURN_NONE;
}

PyObject *Engine_rates(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, bound, dt;
    if (!PyArg_ParseTuple(args, "dd", &t, &bound)) {
        return nullptr;
    }
    engine::error e{};
    if (engine::rates(self->state->m, self->sweep, t, bound, dt, e) != engine::OK) {
        return raise_step_error(e);
    }
    return PyFloat_FromDouble(dt);
}

PyObject *Engine_evaluate(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, bound, dt;
    if (!PyArg_ParseTuple(args, "dd", &t, &bound)) {
        return nullptr;
    }
    // an evaluation asked from outside a step leaves the step's course as
    // it was: the structures' hold reads the last stage's step
    engine::model &m = self->state->m;
    const double last_dt = *m.last_dt;
    engine::error e{};
    const int code = engine::evaluate(m, self->sweep, t, bound, dt, e);
    *m.last_dt = last_dt;
    if (code != engine::OK) {
        return raise_step_error(e);
    }
    return PyFloat_FromDouble(dt);
}

// own_rates(t, max_dt): the one-stage scheme's rates of its own step from
// the current state, (U after one step - U) / dt, into the explicit updates;
// the state is kept.
PyObject *Engine_own_rates(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, max_dt;
    if (!PyArg_ParseTuple(args, "dd", &t, &max_dt)) {
        return nullptr;
    }
    if (self->scheme != engine::SCHEME_HANCOCK) {
        PyErr_SetString(PyExc_ValueError, "own_rates is the one-stage scheme's (hancock)");
        return nullptr;
    }
    if (!(max_dt > 0.0)) {
        PyErr_Format(PyExc_ValueError, "max_dt must be positive, got %g", max_dt);
        return nullptr;
    }
    engine::error e{};
    if (engine::hancock_step_rates(self->state->m, self->sweep, self->max_retries, t, max_dt, e) != engine::OK) {
        return raise_step_error(e);
    }
    Py_RETURN_NONE;
}

// The host's values of one stage: the callable set by set_hook, with the
// stage's time.
int call_hook(void *context, double t)
{
    PyObject *r = PyObject_CallFunction(static_cast<PyObject *>(context), "d", t);
    if (r == nullptr) {
        return engine::HOST_FAILED;
    }
    Py_DECREF(r);
    return engine::OK;
}

// set_hook(callable or None): called with the time of every stage, after
// the reconstruction and before the slots are filled, for the values that
// only the host can give (set_value, set_external, set_lateral_value).
PyObject *Engine_set_hook(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    if (arg != Py_None && !PyCallable_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "set_hook takes a callable or None");
        return nullptr;
    }
    engine_state *st = self->state;
    Py_XDECREF(st->hook);
    st->hook = nullptr;
    st->m.hook = nullptr;
    st->m.hook_context = nullptr;
    if (arg != Py_None) {
        Py_INCREF(arg);
        st->hook = arg;
        st->m.hook = call_hook;
        st->m.hook_context = arg;
    }
    Py_RETURN_NONE;
}

PyObject *record_tuple(const engine::step_record &r)
{
    return Py_BuildValue("(dddLOdddd)", r.time, r.dt, r.courant_dt,
                         static_cast<long long>(r.element), r.courant_limited ? Py_True : Py_False,
                         r.inflow, r.outflow, r.volume, r.continuity_error);
}

// step(t, limit, v0[, max_dt]) -> (time, dt, courant_dt, element, courant_limited,
//                        inflow, outflow, volume, continuity_error)
PyObject *Engine_step(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, limit, v0, max_dt = std::numeric_limits<double>::quiet_NaN();
    if (!PyArg_ParseTuple(args, "ddd|d", &t, &limit, &v0, &max_dt)) {
        return nullptr;
    }
    // without max_dt, the step's limit is the run's bound
    if (std::isnan(max_dt)) {
        max_dt = limit;
    }
    if (!(max_dt >= limit)) {
        PyErr_Format(PyExc_ValueError, "max_dt must be at least the step's limit, got %g < %g", max_dt, limit);
        return nullptr;
    }
    engine::step_record r{};
    engine::error e{};
    if (engine::step(self->state->m, self->sweep, self->scheme, self->max_retries, t, limit, max_dt, v0, r,
                     e) != engine::OK) {
        return raise_step_error(e);
    }
    self->step_rates[0] = r.inflow_rate;
    self->step_rates[1] = r.outflow_rate;
    return record_tuple(r);
}

// The views of a gauge plan (left, right, weight) and of the array its rows
// go into, taken together and released together.
struct gauge_views {
    Py_buffer views[4];
    int held = 0;
    engine::gauge_plan plan{};
    double *rows = nullptr;
    Py_ssize_t row_count = 0;

    ~gauge_views()
    {
        for (int i = held - 1; i >= 0; --i) {
            PyBuffer_Release(&views[i]);
        }
    }
};

// (left, right, weight, rows): int32, int32 and float64 arrays of S entries
// naming elements of the channel, and a writeable float64 array of whole
// rows of 4 (S + 2) values.
bool take_gauges(const engine::channel &c, PyObject *given, gauge_views &o)
{
    PyObject *left, *right, *weight, *rows;
    if (!PyArg_ParseTuple(given, "OOOO", &left, &right, &weight, &rows)) {
        return false;
    }
    if (!take_view(left, 'i', -1, false, "gauge left", &o.views[0])) {
        return false;
    }
    o.held = 1;
    const Py_ssize_t s = o.views[0].len / 4;
    if (s > INT32_MAX / 8) {
        PyErr_SetString(PyExc_ValueError, "too many gauges");
        return false;
    }
    if (!take_view(right, 'i', s, false, "gauge right", &o.views[1])) {
        return false;
    }
    o.held = 2;
    if (!take_view(weight, 'd', s, false, "gauge weight", &o.views[2])) {
        return false;
    }
    o.held = 3;
    if (!take_view(rows, 'd', -1, true, "gauge rows", &o.views[3])) {
        return false;
    }
    o.held = 4;
    o.plan = {static_cast<int32_t>(s), static_cast<const int32_t *>(o.views[0].buf),
              static_cast<const int32_t *>(o.views[1].buf),
              static_cast<const double *>(o.views[2].buf)};
    const Py_ssize_t width = static_cast<Py_ssize_t>(engine::gauge_row_size(o.plan));
    const Py_ssize_t values = o.views[3].len / 8;
    if (values % width != 0) {
        PyErr_Format(PyExc_ValueError, "gauge rows must be whole rows of %zd values", width);
        return false;
    }
    for (Py_ssize_t k = 0; k < s; ++k) {
        const int32_t l = o.plan.left[k], r = o.plan.right[k];
        const double w = o.plan.weight[k];
        if (l < 0 || l >= c.n || r < 0 || r >= c.n || !(w >= 0.0 && w <= 1.0)) {
            PyErr_Format(PyExc_ValueError, "gauge %zd names no element or has a weight outside [0, 1]",
                         k);
            return false;
        }
    }
    o.rows = static_cast<double *>(o.views[3].buf);
    o.row_count = values / width;
    return true;
}

// step_rates() -> (inflow, outflow): the mean mass fluxes through faces 0
// and N over the last step taken here (0 before any).
PyObject *Engine_step_rates(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    return Py_BuildValue("(dd)", self->step_rates[0], self->step_rates[1]);
}

// record_gauges((left, right, weight, rows), inflow, outflow): the current
// state at the gauges into the first row of `rows`.
PyObject *Engine_record_gauges(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    PyObject *given;
    double inflow, outflow;
    if (!PyArg_ParseTuple(args, "O!dd", &PyTuple_Type, &given, &inflow, &outflow)) {
        return nullptr;
    }
    gauge_views g;
    if (!take_gauges(self->state->m.whole, given, g)) {
        return nullptr;
    }
    if (g.row_count < 1) {
        PyErr_SetString(PyExc_ValueError, "gauge rows must hold at least one row");
        return nullptr;
    }
    engine::record_gauges(self->state->m.whole, g.plan, inflow, outflow, g.rows);
    Py_RETURN_NONE;
}

// The channel's state as the envelope pass reads it: Q is carried whole.
engine::envelope_state envelope_of(const engine::channel &c)
{
    return {c.n, c.elevation.centroid, c.height.centroid, c.velocity.centroid, c.discharge.centroid};
}

// The envelope rows moved out to the model's state at time t: a single
// channel on threads takes its sweep's blocks on the pool (each element's
// rows are its own, so the bits are the same).
void track_envelope_of(engine::model &m, double t, double *rows)
{
    const engine::envelope_state s = envelope_of(m.whole);
    if (m.parts.size() == 1 && m.parts[0].blocks != nullptr && m.parts[0].blocks->threads > 1) {
        engine::for_each_range(*m.parts[0].blocks,
                               [&](int32_t from, int32_t to) { engine::track_envelope_range(s, t, rows, from, to); });
        return;
    }
    engine::track_envelope(s, t, rows);
}

// A writeable (8, N) float64 block of envelope rows, or None.
bool take_envelope(const engine::channel &c, PyObject *given, Py_buffer *o_view)
{
    return take_view(given, 'd', static_cast<Py_ssize_t>(engine::envelope_rows) * c.n, true,
                     "envelope", o_view);
}

// envelope(rows, t, start): the rows set from (start true) or moved out to
// the current state at time t.
PyObject *Engine_envelope(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    PyObject *rows;
    double t;
    int start;
    if (!PyArg_ParseTuple(args, "Odp", &rows, &t, &start)) {
        return nullptr;
    }
    Py_buffer view;
    if (!take_envelope(self->state->m.whole, rows, &view)) {
        return nullptr;
    }
    double *out = static_cast<double *>(view.buf);
    if (start) {
        engine::start_envelope(envelope_of(self->state->m.whole), t, out);
    } else {
        track_envelope_of(self->state->m, t, out);
    }
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

// run(t, target, max_dt, v0, records, seconds) -> (count, error)
// Steps from t towards target, each at most max_dt and the last one landing
// on target, writing one row of nine values per step into `records` (a
// writeable (K, 9) float64 array). Stops at target, after K steps, or after
// `seconds` of wall time, whichever comes first; error is None or the
// StepError's arguments of the step that failed (not counted). With
// `gauges`, (left, right, weight, rows) as for record_gauges, each step's
// gauge row goes into the same row of `rows` as its record (which must have
// as many rows as `records`). With `envelope`, an (8, N) block as for
// envelope(), each step moves the envelope out to its state.
PyObject *Engine_run(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, target, max_dt, v0, seconds;
    PyObject *records, *gauges = Py_None, *envelope = Py_None;
    if (!PyArg_ParseTuple(args, "ddddOd|OO", &t, &target, &max_dt, &v0, &records, &seconds,
                          &gauges, &envelope)) {
        return nullptr;
    }
    Py_buffer envelope_view;
    double *envelope_rows = nullptr;
    if (envelope != Py_None) {
        if (!take_envelope(self->state->m.whole, envelope, &envelope_view)) {
            return nullptr;
        }
        envelope_rows = static_cast<double *>(envelope_view.buf);
    }
    // released on every path out of here
    struct release_envelope {
        Py_buffer *view;
        ~release_envelope()
        {
            if (view != nullptr) {
                PyBuffer_Release(view);
            }
        }
    } envelope_guard{envelope_rows != nullptr ? &envelope_view : nullptr};
    gauge_views g;
    if (gauges != Py_None) {
        if (!PyTuple_Check(gauges)) {
            PyErr_SetString(PyExc_TypeError, "gauges must be None or a tuple");
            return nullptr;
        }
        if (!take_gauges(self->state->m.whole, gauges, g)) {
            return nullptr;
        }
    }
    Py_buffer view;
    if (!take_view(records, 'd', -1, true, "records", &view)) {
        return nullptr;
    }
    const Py_ssize_t rows = view.len / (record_width * 8);
    if (view.ndim != 2 || view.shape[1] != record_width) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "records must be a (K, %d) float64 array", record_width);
        return nullptr;
    }
    if (gauges != Py_None && g.row_count != rows) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "gauge rows must have as many rows as records");
        return nullptr;
    }
    const int64_t gauge_width = gauges != Py_None ? engine::gauge_row_size(g.plan) : 0;
    double *out = static_cast<double *>(view.buf);
    const auto start = std::chrono::steady_clock::now();
    Py_ssize_t count = 0;
    engine::error e{};
    int code = engine::OK;
    double time = t;
    while (time < target && count < rows) {
        const double remaining = target - time;
        const double limit = remaining < max_dt ? remaining : max_dt;
        engine::step_record r{};
        code = engine::step(self->state->m, self->sweep, self->scheme, self->max_retries, time, limit,
                            max_dt, v0, r, e);
        if (code != engine::OK) {
            break;
        }
        if (r.dt >= remaining) { // land exactly on the target
            r.time = target;
        }
        time = r.time;
        v0 = r.volume;
        self->step_rates[0] = r.inflow_rate;
        self->step_rates[1] = r.outflow_rate;
        double *row = out + record_width * count;
        row[0] = r.time;
        row[1] = r.dt;
        row[2] = r.courant_dt;
        row[3] = static_cast<double>(r.element);
        row[4] = r.courant_limited ? 1.0 : 0.0;
        row[5] = r.inflow;
        row[6] = r.outflow;
        row[7] = r.volume;
        row[8] = r.continuity_error;
        if (gauge_width > 0) {
            engine::record_gauges(self->state->m.whole, g.plan, r.inflow_rate, r.outflow_rate,
                                  g.rows + gauge_width * count);
        }
        if (envelope_rows != nullptr) {
            track_envelope_of(self->state->m, r.time, envelope_rows);
        }
        ++count;
        if ((count & 15) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                seconds) {
            break;
        }
    }
    PyBuffer_Release(&view);
    if (code == engine::HOST_FAILED) {
        return nullptr;
    }
    if (code != engine::OK) {
        return Py_BuildValue("(n(iLddd))", count, e.code, static_cast<long long>(e.element),
                             e.value, e.time, e.dt);
    }
    return Py_BuildValue("(nO)", count, Py_None);
}


// set_sections(flux, full, element_table, face_table, coefficients, law,
// module_height, module_height_boundary, zeros, zeros_boundary, ones,
// ones_boundary, face_area, factor, top): the channel's cross sections (see
// section_flow.cpp): two packings of the same tables (one subsection: the
// totals; and by subsection), the table of every element (N) and face
// (N + P), the friction coefficients (N x subsections), the conveyance law's
// code and the working arrays (2N, 2P, 2N, 2P, 2N, 2P, 2 (N + P), N, N).
// Set once; on a bad argument nothing changes.
PyObject *Engine_set_sections(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    engine::channel &c = self->channel;
    if (c.sec.active) {
        PyErr_SetString(PyExc_RuntimeError, "an Engine's sections are set once");
        return nullptr;
    }
    if (self->scheme == engine::SCHEME_HANCOCK) {
        // its predictor moves a rectangle's ends (hancock.cpp)
        PyErr_SetString(PyExc_ValueError, "the one-stage scheme (hancock) does not take cross sections; "
                                          "choose another scheme");
        return nullptr;
    }
    PyObject *given[15];
    int law;
    if (!PyArg_ParseTuple(args, "OOOOOiOOOOOOOOO", &given[0], &given[1], &given[2], &given[3], &given[4], &law,
                          &given[6], &given[7], &given[8], &given[9], &given[10], &given[11], &given[12],
                          &given[13], &given[14])) {
        return nullptr;
    }
    if (law < engine::CONVEY_MANNING || law > engine::CONVEY_LINEAR) {
        PyErr_Format(PyExc_ValueError, "set_sections: unknown conveyance law %d", law);
        return nullptr;
    }
    engine::model &m = self->state->m;
    const Py_ssize_t n = c.n, parts = static_cast<Py_ssize_t>(m.first.size()) - 1;
    Py_buffer views[2 * 8 + 12];
    int held = 0;
    engine::section_flow s{};
    bool ok = take_table(given[0], s.flux, views, held) && take_table(given[1], s.full, views, held);
    bool same_pieces = ok && s.flux.pieces == s.full.pieces && s.flux.count == s.full.count;
    for (int32_t j = 0; same_pieces && j <= s.flux.count; ++j) {
        same_pieces = s.flux.first[j] == s.full.first[j];
    }
    if (ok && (s.flux.subsections != 1 || s.flux.count != s.full.count || !same_pieces)) {
        PyErr_SetString(PyExc_ValueError, "set_sections: the flux tables are the totals of the same sections");
        ok = false;
    }
    const Py_ssize_t sizes[] = {n, n + parts, n * (ok ? s.full.subsections : 1), 0, 2 * n, 2 * parts, 2 * n,
                                2 * parts, 2 * n, 2 * parts, 2 * (n + parts), n, n};
    const char *names[] = {"element_table", "face_table", "coefficients", "", "module_height",
                           "module_height_boundary", "zeros", "zeros_boundary", "ones", "ones_boundary",
                           "face_area", "factor", "top"};
    void *bufs[15] = {};
    for (int i = 2; ok && i < 15; ++i) {
        if (i == 5) {
            continue;
        }
        const bool written = i == 6 || i == 7 || i >= 12;
        ok = take_view(given[i], i < 4 ? 'i' : 'd', sizes[i - 2], written, names[i - 2], &views[held]);
        if (ok) {
            bufs[i] = views[held++].buf;
        }
    }
    for (int i = 2; ok && i < 4; ++i) {
        const int32_t *index = static_cast<const int32_t *>(bufs[i]);
        for (Py_ssize_t k = 0; ok && k < sizes[i - 2]; ++k) {
            if (index[k] < 0 || index[k] >= s.flux.count) {
                PyErr_Format(PyExc_ValueError, "set_sections: %s[%zd] = %d is not one of the %d sections",
                             names[i - 2], k, index[k], s.flux.count);
                ok = false;
            }
        }
    }
    if (!ok) {
        release_views(views, held);
        return nullptr;
    }
    s.active = true;
    s.single_piece = true;
    for (int32_t j = 0; j < s.flux.count; ++j) {
        s.single_piece = s.single_piece && s.flux.first[j + 1] - s.flux.first[j] == 1;
    }
    s.element_table = static_cast<const int32_t *>(bufs[2]);
    s.face_table = static_cast<const int32_t *>(bufs[3]);
    s.coefficients = static_cast<const double *>(bufs[4]);
    s.law = law;
    s.module_height = static_cast<double *>(bufs[6]);
    s.module_height_boundary = static_cast<double *>(bufs[7]);
    s.zeros = static_cast<const double *>(bufs[8]);
    s.zeros_boundary = static_cast<const double *>(bufs[9]);
    s.ones = static_cast<const double *>(bufs[10]);
    s.ones_boundary = static_cast<const double *>(bufs[11]);
    s.face_area = static_cast<double *>(bufs[12]);
    s.factor = static_cast<double *>(bufs[13]);
    s.top = static_cast<double *>(bufs[14]);
    for (int i = 0; i < held; ++i) {
        self->state->views.push_back(views[i]);
    }
    engine::piece_records &records = self->state->section_pieces;
    engine::pack_pieces(s.flux, s.full, records);
    s.pieces = records.pieces;
    s.subsection_pieces = records.subsection_pieces;
    s.subsection_stride = records.stride;
    std::vector<int32_t> &hints = self->state->section_hints;
    hints.assign(static_cast<size_t>(n + 2 * (n + parts)), -1);
    s.element_hint = hints.data();
    s.face_hint = hints.data() + n;
    c.sec = s;
    m.whole.sec = s;
    for (Py_ssize_t p = 0; p < parts; ++p) {
        const std::ptrdiff_t e = m.first[p];
        m.parts[p].sec = engine::offset_sections(s, e, e + p, 2 * p);
    }
    Py_RETURN_NONE;
}

PyMethodDef Engine_methods[] = {
    {"set_sections", Engine_set_sections, METH_VARARGS,
     "set_sections(flux, full, element_table, face_table, coefficients, law, working arrays...): cross sections."},
    {"update_derived", Engine_update_derived, METH_NOARGS, "h = A / b and the regularised u."},
    {"reconstruct", Engine_reconstruct, METH_NOARGS, "Vertex values from centroid values."},
    {"fill_boundaries", Engine_fill_boundaries, METH_O, "Both boundary slots at time t."},
    {"set_value", Engine_set_value, METH_VARARGS,
     "set_value(slot, series, value): a per-stage value (series 0: value, 1: level)."},
    {"set_laterals", Engine_set_laterals, METH_O,
     "set_laterals(forms): the lateral inflows, each (first, shares, length, series)."},
    {"set_lateral_value", Engine_set_lateral_value, METH_VARARGS,
     "set_lateral_value(j, value): a lateral inflow's rate given per stage."},
    {"lateral_inflow", Engine_lateral_inflow, METH_NOARGS,
     "The total lateral inflow rate of the last evaluation."},
    {"flux", Engine_flux, METH_O, "The flux module's sweep with this bound; returns its step."},
    {"face_states", Engine_face_states, METH_NOARGS,
     "Reconstructed face discharges, jump terms and mass fluxes, before the flux."},
    {"face_fluxes", Engine_face_fluxes, METH_NOARGS,
     "Adds the jump divergence and imposes boundary fluxes, after the flux."},
    {"set_external", Engine_set_external, METH_VARARGS,
     "set_external(slot, z, h, q, u, imposed): a slot filled by the caller."},
    {"set_settings", Engine_set_settings, METH_VARARGS,
     "set_settings(g, epsilon, h0, cfl): the domain's settings."},
    {"restore", Engine_restore, METH_NOARGS, "Area and discharge back to the kept ones."},
    {"bed_slope_source", Engine_bed_slope_source, METH_NOARGS, "Adds the bed-slope rate."},
    {"predict", Engine_predict, METH_O, "predict(dt0): the one-stage scheme's predictor."},
    {"blocked_passes", Engine_blocked_passes, METH_O, "blocked_passes(flag): a step's passes in blocks or not."},
    {"boundary_fluxes", Engine_boundary_fluxes, METH_NOARGS, "(inflow, outflow) mass fluxes."},
    {"courant_limit", Engine_courant_limit, METH_NOARGS, "(dt, element) of the smallest limit."},
    {"volume", Engine_volume, METH_NOARGS, "Stored volume, summed in element order."},
    {"sweeps", Engine_sweeps, METH_NOARGS, "(calls, seconds): the flux module's sweep so far."},
    {"pass_seconds", Engine_pass_seconds, METH_NOARGS, "{pass: seconds}: the stages in blocks so far."},
    {"set_threads", Engine_set_threads, METH_O,
     "set_threads(n): the flux module's sweep in fixed blocks on n threads (1: one call)."},
    {"threads", Engine_threads, METH_NOARGS, "The threads the sweep runs on."},
    {"use_faces", Engine_use_faces, METH_O,
     "use_faces(flag): the module's face sweep on chains (True, if the Engine has it) or its element sweep "
     "everywhere (False); returns whether the face sweep is in use. The same bits either way."},
    {"advance", Engine_advance, METH_VARARGS, "advance(dt, t_end): update, check, friction."},
    {"save", Engine_save, METH_NOARGS, "Keep area and discharge."},
    {"average_with_saved", Engine_average_with_saved, METH_NOARGS,
     "Average area and discharge with the kept ones."},
    {"combine_with_saved", Engine_combine_with_saved, METH_O,
     "combine_with_saved(w): U <- U_kept + w (U - U_kept) for area and discharge."},
    {"keep_rates", Engine_keep_rates, METH_NOARGS,
     "Keep the rates of a step's first stage; the stages that follow read them."},
    {"first_stage", Engine_first_stage, METH_NOARGS,
     "The next evaluation is a step's first stage."},
    {"rates", Engine_rates, METH_VARARGS, "rates(t, bound): flux, faces and sources."},
    {"evaluate", Engine_evaluate, METH_VARARGS,
     "evaluate(t, bound): reconstruct, boundaries, flux, faces and sources."},
    {"own_rates", Engine_own_rates, METH_VARARGS,
     "own_rates(t, max_dt): the one-stage scheme's rates of its own step, into the explicit updates."},
    {"step", Engine_step, METH_VARARGS, "step(t, limit, v0[, max_dt]): one time step."},
    {"set_hook", Engine_set_hook, METH_O,
     "set_hook(callable or None): the host's values, asked with the time of every stage."},
    {"run", Engine_run, METH_VARARGS,
     "run(t, target, max_dt, v0, records, seconds[, gauges[, envelope]]): steps towards target."},
    {"envelope", Engine_envelope, METH_VARARGS,
     "envelope(rows, t, start): the (8, N) envelope rows set from or moved out to the state."},
    {"step_rates", Engine_step_rates, METH_NOARGS,
     "(inflow, outflow): mean boundary mass fluxes of the last step."},
    {"record_gauges", Engine_record_gauges, METH_VARARGS,
     "record_gauges((left, right, weight, rows), inflow, outflow): the state at the gauges."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char *>("The channel's arrays and the passes that step them.")},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void *>(Engine_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(Engine_dealloc)},
    {Py_tp_methods, Engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {"openchannel._engine.Engine", sizeof(Engine), 0, Py_TPFLAGS_DEFAULT,
                           engine_slots};

PyMethodDef module_methods[] = {
    {"structure_discharge", binding::structure_discharge, METH_VARARGS, "A structure's discharge from its two stages."},
    {"ghost", binding::ghost, METH_VARARGS, "The ghost state of one boundary."},
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binding::probe)), METH_VARARGS | METH_KEYWORDS,
     "probe(name, columns, params, outputs, vector=False, tables=()): one function of the passes, row by row."},
    {"section_values", binding::section_values, METH_VARARGS,
     "section_values(tables, sections, values, what, out): cross sections' A, T, P, I1 or depth."},
    {"section_conveyance", binding::section_conveyance, METH_VARARGS,
     "section_conveyance(tables, sections, depths, coefficients, law, g, out): their conveyance."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "openchannel._engine",
                          "The framework's native step passes around the flux module's sweep.",
                          -1, module_methods, nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit__engine(void)
{
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) {
        return nullptr;
    }
    step_error = PyErr_NewException("openchannel._engine.StepError", PyExc_RuntimeError, nullptr);
    // the module keeps one reference to each; step_error keeps its own
    if (step_error == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(step_error);
    if (PyModule_AddObject(module, "StepError", step_error) < 0) {
        Py_DECREF(step_error);
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *type = PyType_FromSpec(&engine_spec);
    if (type == nullptr || PyModule_AddObject(module, "Engine", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    if (!publish_tables(module) || !binding::publish_probes(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
