// The host binding's shared pieces: the tables of what an Engine takes
// (its arrays, settings and record columns, stated once and published at
// import), the Engine object, the parsing of its arguments (in
// arguments.cpp), which module.cpp's methods use, and the module's own
// functions (functions.cpp) and probes (probe.cpp).
#ifndef OPENCHANNEL_ENGINE_BINDING_HPP
#define OPENCHANNEL_ENGINE_BINDING_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "gauges.hpp"
#include "sections.hpp"
#include "step.hpp"

#include <vector>

namespace binding {

// The names (and versions of the signatures) of the flux module's capsules:
// its element sweep and its sweep over the faces of a chain.
inline constexpr const char *sweep_capsule = "channel_domain_ext._sweep.v1";
inline constexpr const char *faces_capsule = "channel_domain_ext._faces.v1";

// The arrays of a channel, in the order the caller passes them, with their
// element type ('d' or 'i'), length (in units of N plus a constant) and
// whether the engine writes them.
struct array_slot {
    const char *name;
    char type;
    int per_element; // entries per element
    int extra;       // plus this many
    bool written;
};

inline constexpr array_slot array_slots[] = {
    {"centroids", 'd', 1, 0, false},
    {"lengths", 'd', 1, 0, false},
    {"half_lengths", 'd', 1, 0, false},
    {"neighbours", 'i', 2, 0, false},
    {"neighbour_vertices", 'i', 2, 0, false},
    {"normals", 'd', 2, 0, false},
    {"friction", 'd', 1, 0, false},
    {"bed_ends", 'd', 2, 0, false},
    {"area.centroid_values", 'd', 1, 0, true},
    {"area.vertex_values", 'd', 2, 0, true},
    {"area.boundary_values", 'd', 0, 2, true},
    {"area.explicit_update", 'd', 1, 0, true},
    {"discharge.centroid_values", 'd', 1, 0, true},
    {"discharge.vertex_values", 'd', 2, 0, true},
    {"discharge.boundary_values", 'd', 0, 2, true},
    {"discharge.explicit_update", 'd', 1, 0, true},
    {"elevation.centroid_values", 'd', 1, 0, false},
    {"elevation.vertex_values", 'd', 2, 0, true},
    {"elevation.boundary_values", 'd', 0, 2, true},
    {"height.centroid_values", 'd', 1, 0, true},
    {"height.vertex_values", 'd', 2, 0, true},
    {"height.boundary_values", 'd', 0, 2, true},
    {"velocity.centroid_values", 'd', 1, 0, true},
    {"velocity.vertex_values", 'd', 2, 0, true},
    {"velocity.boundary_values", 'd', 0, 2, true},
    {"width.centroid_values", 'd', 1, 0, false},
    {"width.vertex_values", 'd', 2, 0, false},
    {"width.boundary_values", 'd', 0, 2, false},
    {"max_speed_array", 'd', 1, 0, true},
    {"stage_jump", 'd', 1, 0, true},
    {"jump", 'd', 1, 1, true},
    {"face_flux", 'd', 1, 1, true},
    {"limits", 'd', 1, 0, true},
    {"differences", 'd', 6, 12, true},
    {"first_area_rate", 'd', 1, 0, true},
    {"first_discharge_rate", 'd', 1, 0, true},
    {"saved_area", 'd', 1, 0, true},
    {"saved_discharge", 'd', 1, 0, true},
    {"discharge_before", 'd', 2, 0, true},
    {"face_width", 'd', 1, 1, false},
    {"width_factor", 'd', 1, 0, false},
    {"face_pressure", 'd', 2, 2, true},
};
inline constexpr int array_count = sizeof(array_slots) / sizeof(array_slots[0]);
// times and values of the two series of each of the two slots, and the
// levels and discharges of a rating table at each slot
inline constexpr int table_views = 12;

// What an Engine holds besides its views: the model over its arrays, the
// views of its junction and structure arrays, and each part's pieces of
// the lateral inflows (a lateral inflow over several parts has a piece in
// each; the first carries its length) with the inflow each comes from.
struct engine_state {
    engine::model m{};
    std::vector<Py_buffer> views;
    std::vector<std::vector<engine::lateral>> pieces;
    std::vector<std::vector<int32_t>> sources;
    std::vector<int32_t> section_hints; // a channel of sections' piece hints (section_flow)
    engine::piece_records section_pieces; // and its tables piece by piece
    std::vector<double> step_keep; // the faces at steps of the bed: 5 per face of every part
    PyObject *hook = nullptr; // the host's per-stage callable, or null
    double own_last_dt = 0.0; // the last stage's step of an engine without a topology

    ~engine_state()
    {
        for (auto v = views.rbegin(); v != views.rend(); ++v) {
            PyBuffer_Release(&*v);
        }
        Py_XDECREF(hook);
    }
};

struct Engine {
    PyObject_HEAD
    engine::channel channel;    // the flat arrays, as taken
    engine_state *state;
    engine::flux_sweep sweep;
    decltype(engine::flux_sweep::faces) faces_given; // the face sweep taken, whether in use or not
    int scheme;
    int max_retries;
    int held;                   // views[0 .. held) are taken
    Py_buffer views[array_count];
    int tables_held;
    Py_buffer tables[table_views];
    double step_rates[2];       // the last step's mean fluxes through faces 0 and N
    // lateral inflows: their records, and the views of their shares and tables
    engine::lateral *laterals;
    int32_t lateral_count;
    Py_buffer *lateral_views;
    int lateral_views_held;
};

// The settings an Engine takes, by name: the module's, then the engine's codes.
struct setting_slot {
    const char *name;
    char type; // 'd' or 'i'
};
inline constexpr setting_slot setting_slots[] = {
    {"g", 'd'}, {"epsilon", 'd'}, {"h0", 'd'}, {"cfl", 'd'}, {"order", 'i'},
    {"limiter", 'i'}, {"scheme", 'i'}, {"friction_law", 'i'}, {"max_retries", 'i'}, {"hydraulic_radius", 'i'},
};
inline constexpr int setting_count = sizeof(setting_slots) / sizeof(setting_slots[0]);

// The columns of a step's record in `run`'s rows, in order.
inline constexpr const char *record_columns[] = {"time", "dt", "courant_dt", "element", "courant_limited",
                                          "inflow", "outflow", "volume", "continuity_error"};
inline constexpr int record_width = sizeof(record_columns) / sizeof(record_columns[0]);

// ---- the parsing of arguments (arguments.cpp) ----------------------------------

// A view of `object` as a flat C-contiguous array of `type` with `size`
// entries (any number when size < 0).
bool take_view(PyObject *object, char type, Py_ssize_t size, bool written, const char *name,
               Py_buffer *o_view);

// (kind, value, times, values) into o_series, its table's two views taken
// into views[held], views[held + 1] (held counts them).
bool parse_series_into(PyObject *form, const char *name, engine::series &o_series, Py_buffer *views,
                       int &held);

// A rating (form, a, b, x0, root_g, levels, discharges) into o_rating; a
// table's two views are taken into views[held], views[held + 1].
bool parse_rating(PyObject *form, engine::rating &o_rating, Py_buffer *views, int &held);

// The settings by name into the Engine's channel and its scheme and retries.
bool parse_settings(Engine *self, PyObject *settings);

// The parts, their boundaries, the junctions and the structures of a
// topology, checked against the channel's n elements (without a topology:
// one part between upstream and downstream).
bool parse_topology(Engine *self, PyObject *topology, Py_ssize_t n, PyObject *upstream, PyObject *downstream);

// ARRAYS, SETTINGS, RECORD and CODES into the module.
bool publish_tables(PyObject *module);

// The module's StepError, and a failed step raised as StepError(code,
// element, value, time, dt) (nothing more to raise for HOST_FAILED: the
// host's own error is set); returns nullptr.
extern PyObject *step_error;
PyObject *raise_step_error(const engine::error &e);

// ---- the module's functions (functions.cpp) ---------------------------------------

// ghost(kind, is_depth, value, level, inside, slot, t, g[, rating]): one
// boundary's ghost state.
PyObject *ghost(PyObject *self, PyObject *args);
// structure_discharge(kind, params, g, left, right): a structure's law.
PyObject *structure_discharge(PyObject *self, PyObject *args);
// section_values(tables, sections, values, what, out) and
// section_conveyance(tables, sections, depths, coefficients, law, g, out).
PyObject *section_values(PyObject *self, PyObject *args);
PyObject *section_conveyance(PyObject *self, PyObject *args);

// Views of a packed table of cross sections (first, depths, area, top,
// dtop, perimeter, dperimeter, i1) into o_t, taken into views[held...];
// release_views lets go of the first `held`.
bool take_table(PyObject *tables, engine::section_tables &o_t, Py_buffer *views, int &held);
void release_views(Py_buffer *views, int held);

// ---- single functions of the passes, for the tests (probe.cpp) ---------------------

// probe(name, columns, params, outputs, vector=False, tables=()): the
// function `name` of PROBES on every row of the columns.
PyObject *probe(PyObject *self, PyObject *args, PyObject *kwargs);

// PROBES into the module: name -> its inputs, params and outputs (names),
// whether it has a vector path and whether it reads a rating table.
bool publish_probes(PyObject *module);

} // namespace binding

#endif
