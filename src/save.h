// Saving a view, and reading a saved one back.
//
// R saves a view without state (version 3 streams) as a plain vector,
// asking for its data pointer (REAL(), ...). A converted or strided view
// answers from the save's copy: its values converted into an R vector
// when the save begins, so that a save leaves the view pinned and
// unmaterialized. R asks for the data pointer, for writing, after the
// view's length and with no other question in between: once per element
// at the most (an XDR stream of doubles, integers or logicals, an ASCII
// one of any type), once per chunk of a native stream or of raw bytes,
// once for complex numbers in XDR; the count is that many. Version 2
// streams never ask a view for its state: there the view materializes. A
// direct view is saved from Julia's memory, with no copy.
//
// A data pointer stays R's to read for as long as the vector lives, and C
// code may ask for one before the length (Rcpp's vectors do): so a copy
// that has answered stays with the view, through a weak reference from the
// view's record pointer kept in its tag (record.h).
//
// | state   | begins                           | R asking the view's data pointer gets  | ends                        |
// |---------|----------------------------------|----------------------------------------|-----------------------------|
// | none    | at load; when a save ends        | Julia's memory, or a materialization   | a save of a live converted  |
// |         |                                  |                                        | or strided view             |
// | saving  | Serialized_state made the copy   | the save's copy (count - 1)            | the save ends (below)       |
// | kept    | a save ended after an answer     | Julia's memory again; the copy stays   | the view saved again,       |
// |         |                                  | readable for whoever took its pointer  | released or collected       |
// | dropped | a save ended without an answer, or after a copy longer than a native stream's chunk      |
// |         | answered its whole count (those answers were R's, one per element, each read at once:  |
// |         | other code would have had to ask thousands of times without asking the length)         |
//
// A save ends when its count runs out; when R asks the view anything else
// (its length only once the copy has answered: every reader asks it first)
// or asks another view for its data pointer; at the next save, tarvex call,
// R collection, or view made at the saved view's address.
//
// The tests that pin these rules: "saving a converted or strided view
// leaves it pinned, as it was", "after a save, R's whole-vector functions
// read what Julia holds now", "a data pointer R took from a view after a
// save stays readable while the view lives", "after a save, a converted
// view answers from Julia again", "a released view never makes a save
// fail, nor allocates its length".
#ifndef TARVEX_SAVE_H
#define TARVEX_SAVE_H

#include "rapi.h"

// The save in progress: view is null when none is.
struct tarvex_save_state {
    SEXP view;
    SEXP copy;           // the save's copy
    SEXP ref;            // weak: the view's record pointer to the copy; preserved
    R_xlen_t left;       // answers the copy may still give
    R_xlen_t answered;   // answers it gave
};
extern tarvex_save_state tarvex_save;

// A save of view begins, answered from copy (the view's values, of R's
// type): the view's last save's copy goes first.
void tarvex_begin_save(SEXP view, SEXP copy);
// Ends the save in progress, if any: its copy goes, or stays with the
// view (table above). Run at tarvex's calls and R's collections.
void tarvex_end_save();
// Drops the save's copy a view kept (ending its save first).
void tarvex_drop_save_copy(SEXP view);

// Whether R's save asks x for its data pointer: then the copy answers
// once more; otherwise the save has ended. Called only while
// tarvex_save.left > 0.
inline bool tarvex_save_asks(SEXP x, Rboolean writeable)
{
    if (x == tarvex_save.view && writeable) {
        tarvex_save.left--;
        tarvex_save.answered++;
        return true;
    }
    tarvex_end_save();
    return false;
}

// Any question but the data pointer ends x's save; the length only once
// the copy has answered (R's save asks it first).
inline void tarvex_end_save_of(SEXP x)
{
    if (x == tarvex_save.view) tarvex_end_save();
}

inline void tarvex_end_save_at_length(SEXP x)
{
    if (tarvex_save.answered > 0 && x == tarvex_save.view) tarvex_end_save();
}

// Reading back: sets the attributes of a pairlist as R's setters do, each
// on its own; those R refuses for x are left out. Returns whether all were
// set.
bool tarvex_set_attributes(SEXP x, SEXP attr);

#endif
