/*
 * The .Call routines tests drive the stand-in runtime with
 * (tests/standin/standin.R wraps them): they make arrays, strings, tables
 * and wrappers as Julia code would and hand them over as the R bridge
 * does, read and write the Julia-side memory, resize, hold, drop and
 * collect as Julia code does, reload the module, count calls and inject
 * faults:
 *   controls.c        Julia objects made and handed over
 *   controls_julia.c  Julia code at work on them
 *   controls_state.c  the module behind tarvex's back, counts, faults, the
 *                     unpin log, and the mirror's contract
 */
#ifndef STANDIN_CONTROLS_H
#define STANDIN_CONTROLS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "objects.h"

/* Shared by the controls' files (controls.c): a reference's finalizer, as
   the bridge's; a reference to box b, filed in the bridge's registry; the
   array a reference holds (an R error if none); R's value k of values
   stored as an element of type eltype at p. */
void ref_finalizer(SEXP ref);
SEXP make_ref(box_t *b);
array_t *ref_array(SEXP ref);
void store(int eltype, char *p, SEXP values, R_xlen_t k);

/* Julia objects, handed to R as the bridge hands them. */
SEXP standin_make_array(SEXP type, SEXP dims, SEXP values);
SEXP standin_make_strings(SEXP x, SEXP symbol);
SEXP standin_string_bytes(SEXP x);
SEXP standin_set_string(SEXP ref, SEXP i, SEXP value);
SEXP standin_string_at(SEXP ref, SEXP i);
SEXP standin_element_address(SEXP ref);
SEXP standin_make_table(SEXP names, SEXP cols, SEXP type);
SEXP standin_table_column(SEXP ref, SEXP name);
SEXP standin_null_ref(void);
SEXP standin_value(SEXP x);
SEXP standin_view(SEXP ref, SEXP type, SEXP offset, SEXP dims, SEXP strides, SEXP strided);
SEXP standin_shape(SEXP ref);
SEXP standin_type_size(SEXP type);

/* Julia code at work on them. */
SEXP standin_resize(SEXP ref);
SEXP standin_change(SEXP ref, SEXP op);
SEXP standin_table_push(SEXP ref);
SEXP standin_allow_resize(SEXP ref);
SEXP standin_scribble(void);
SEXP standin_read(SEXP ref);
SEXP standin_write(SEXP ref, SEXP i, SEXP value);
SEXP standin_hold(SEXP ref);
SEXP standin_alias(SEXP ref);
SEXP standin_drop(SEXP ref);
SEXP standin_julia_gc(void);

/* The module behind tarvex's back. */
SEXP standin_reload_module(void);
SEXP standin_forget_pins(void);

/* Counts, faults, the unpin log, live pins. */
SEXP standin_counts(void);
SEXP standin_reset_counts(void);
SEXP standin_fault(SEXP name, SEXP value);
SEXP standin_log(SEXP path);
SEXP standin_pin_ids(void);

/* The mirror, for comparing it with the module file. */
SEXP standin_functions(void);
SEXP standin_resolved(void);
SEXP standin_layout(SEXP names);

#endif
