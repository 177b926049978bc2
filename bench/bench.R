# Benchmark: views against plain R vectors, every figure a ratio of two
# timings taken side by side in this run, repetition by repetition, in
# turns; each row gives the ratio's minimum and median and the number of
# repetitions. The stand-in runtime's rows come first; then, where a real
# Julia is installed (tools/julia.sh), the real Julia's rows, from a second
# R process (one runtime per process).
# Run from the repository root: Rscript bench/bench.R
# (Rscript bench/bench.R julia runs the real Julia's rows only.)
julia_only <- identical(commandArgs(TRUE), "julia")
if (julia_only) Sys.setenv(TARVEX_TEST_RUNTIME = "julia")
source("tools/setup.R")
release <- tarvex_release

# The bench's own C library: R's floor for collections, the C heap's
# figures, and a clock finer than system.time()'s millisecond.
floor_lib <- file.path(work, "floor")
dir.create(floor_lib)
invisible(file.copy("bench/floor.c", floor_lib))
owd <- setwd(floor_lib)
status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "floor.c"), stdout = FALSE,
                  stderr = FALSE)
setwd(owd)
if (status != 0) stop("bench: could not build bench/floor.c")
dyn.load(file.path(floor_lib, "floor.so"))
now <- function() .Call("floor_now")
# The floors that time single calls are called through their symbols: a
# .Call by name looks the routine up every time.
floor_symbol <- function(name) getNativeSymbolInfo(name, "floor")

# f, and how many calls of it take about 20 ms (after a first call, which
# may compile).
enough <- function(f, fresh = FALSE) {
  f()
  n <- 1
  while (n * per_call(f, n, fresh) < 0.02) n <- n * 4
  n
}
# Seconds per call of f, timing n calls after a full collection, so that
# no timing pays for the garbage of calls before it. With fresh (for
# calls that allocate more than glibc ever takes from its heap, 32 MB,
# and so page in new memory each time), the C heap's free memory is first
# given back to the system, so that both sides page in alike, whatever
# the allocator kept from before.
per_call <- function(f, n, fresh = FALSE) {
  gc()
  if (fresh) .Call("floor_trim")
  start <- now()
  for (i in seq_len(n)) f()
  (now() - start) / n
}
# Ratios of the time per call of a to that of b, each repetition timing
# both, in turns, the same number of calls unless same_n is FALSE (for
# sides thousands of times apart): list(min, median, reps).
ratio <- function(a, b, reps = 11, fresh = FALSE, same_n = TRUE) {
  na <- enough(a, fresh)
  nb <- enough(b, fresh)
  if (same_n) na <- nb <- max(na, nb)
  r <- vapply(seq_len(reps), function(k) {
    if (k %% 2) {
      ta <- per_call(a, na, fresh)
      tb <- per_call(b, nb, fresh)
    } else {
      tb <- per_call(b, nb, fresh)
      ta <- per_call(a, na, fresh)
    }
    ta / max(tb, 1e-9)
  }, 0)
  list(min = min(r), median = median(r), reps = reps)
}
rows <- list()
section <- function(title) cat("\n==", title, "\n")
report <- function(what, r, goal = "-") {
  rows[[length(rows) + 1]] <<- data.frame(runtime = rt_label(), what = what,
                                          min = signif(r$min, 3), median = signif(r$median, 3),
                                          reps = r$reps, goal = goal)
  cat(sprintf("%-62s min %8.3g  median %8.3g  (%d reps; goal %s)\n", what, r$min, r$median,
              r$reps, goal))
}
note <- function(what, value) cat(sprintf("%-62s %s\n", what, value))

section("Creation, and copying")
big <- rt_array("Float64", 1e8, 1)        # 800 MB
tiny <- rt_array("Float64", 1, 1)         # 8 B
report("view create+release, 800 MB / 8 B",
       ratio(function() release(tarvex(big)), function() release(tarvex(tiny))), "<= 1.1")
report("copy of 800 MB into R / view create+release of it",
       ratio(function() rt_read(big), function() release(tarvex(big)), reps = 5,
             fresh = TRUE, same_n = FALSE),
       ">= 10000")

section("Calls: tarvex() and tarvex_release(), and the floors R and Julia set")
routine_create <- getFromNamespace("C_tarvex", "tarvex")
routine_release <- getFromNamespace("C_tarvex_release_object", "tarvex")
make <- function() .Call(routine_create, tiny, FALSE, NULL, NULL, NULL)
# R's floor for each function: a closure with the same formals that only
# calls its routine.
closure_create <- function(x, writeable = FALSE, names = NULL, dimnames = NULL,
                           int64 = c("double", "integer64")) {
  .Call(routine_create, x, writeable, names, dimnames, NULL)
}
closure_release <- function(x) .Call(routine_release, x)
report("tarvex() + tarvex_release() / the two closures (R's floor for the pair)",
       ratio(function() tarvex_release(tarvex(tiny)), function() closure_release(closure_create(tiny))),
       "<= 1.06")
report("tarvex() / its closure, each view released by the routine",
       ratio(function() .Call(routine_release, tarvex(tiny)),
             function() .Call(routine_release, closure_create(tiny))), "<= 1.05")
report("tarvex_release() / its closure, each of a view the routine made",
       ratio(function() tarvex_release(make()), function() closure_release(make())), "<= 1.1")
report("the two closures / the two routines (R's own floor for calling a closure)",
       ratio(function() closure_release(closure_create(tiny)), function() .Call(routine_release, make())))
# One view against the floor of two calls into Julia: two .Calls of a
# routine that boxes a UInt64, calls a one-argument Julia function with it
# (identity; the stand-in's unpin) and unboxes the answer.
bare_create <- getFromNamespace("C_tarvex_create", "tarvex")
bare_release <- getFromNamespace("C_tarvex_release", "tarvex")
bare_pair <- function() .Call(bare_release, .Call(bare_create, tiny, FALSE, NULL, NULL))
invisible(.Call("floor_julia_bind", if (rt_is_julia()) "identity" else "TarvexSupport.unpin"))
julia_call <- floor_symbol("floor_julia_call")
julia_floor <- function() {
  .Call(julia_call)
  .Call(julia_call)
}
bare <- ratio(bare_pair, julia_floor)
report("the bare routines' create+release of 8 B / two calls into Julia (the floor)", bare,
       if (rt_is_julia()) "<= 4" else "-")
# Where its time goes, in units of that floor (medians of 11, each timed
# beside the floor as every row is): R's objects of a view (an external
# pointer with a C finalizer and an ALTREP vector over it, bench/floor.c);
# pin and unpin timed inside Julia, through the bridge's references as R
# calls them (the minimum of 11, against the floor's minimum); and the
# rest, the C side's own work.
floor_view <- floor_symbol("floor_view")
by_objects <- ratio(function() .Call(floor_view), julia_floor)
report("R's objects of a view / two calls into Julia", by_objects)
t_julia <- if (rt_is_julia()) as.numeric(rt_eval(paste(c(
  "let S = Main.TarvexSupport, pin = S.pin, unpin = S.unpin, a = [1.0], r = Ref(a), n = 200000",
  "    reg = S.bridge_registry()",
  "    key = UInt64(0x10)",
  "    reg === nothing ? (Main.TarvexShareState.boxes[S.address(r)] = r) :",
  "        (reg[convert(keytype(reg), Ptr{Cvoid}(key))] = r)",
  "    c = Ref(S.PinCall(S.address(r), reg === nothing ? 0 : key, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))",
  "    addr = UInt64(UInt(Base.unsafe_convert(Ptr{S.PinCall}, c)))",
  "    f = (m) -> (for i in 1:m; pin(addr); unpin(c[].id); end)",
  "    ts = GC.@preserve c r begin; f(10); [@elapsed(f(n)) for k in 1:11]; end",
  "    reg === nothing ? delete!(Main.TarvexShareState.boxes, S.address(r)) :",
  "        delete!(reg, convert(keytype(reg), Ptr{Cvoid}(key)))",
  "    minimum(ts) / n",
  "end"), collapse = "\n"))) else NA
t_floor <- min(replicate(11, per_call(julia_floor, enough(julia_floor))))
by_julia <- t_julia / t_floor
note("one view in floors: all; the floor; R's objects; pin+unpin in Julia; the rest",
     sprintf("%.2f; 1; %.2f; %s; %s (the floor: %.3f us)", bare$median, by_objects$median,
             if (is.na(by_julia)) "-" else sprintf("%.2f", by_julia),
             if (is.na(by_julia)) "-" else sprintf("%.2f", bare$median - 1 - by_objects$median - by_julia),
             t_floor * 1e6))

section("Frames of 10 numeric columns")
small_table <- rt_table(setNames(lapply(1:10, function(k) rt_array("Float64", 100, k)),
                                 paste0("c", 1:10)))
frame_pair <- function() tarvex_release(tarvex_frame(small_table))
report("tarvex_frame() + release / one view's tarvex() + tarvex_release()",
       ratio(frame_pair, function() tarvex_release(tarvex(tiny))), "<= 3")
floor_frame <- floor_symbol("floor_frame")
report("tarvex_frame() + release / ten ALTREP vectors with C finalizers in a data.frame (R's floor)",
       ratio(frame_pair, function() .Call(floor_frame, 10L)))

section("Reductions of 10^7 values: max() in Julia, sum() by R over Julia's memory")
ten7 <- rt_array("Float64", 1e7, runif(1e4))
x <- tarvex(ten7)
p <- rt_read(ten7)
report("max(), view / plain", ratio(function() max(x), function() max(p)),
       if (rt_is_julia()) "<= 1.0" else "-")
report("sum(), view / plain", ratio(function() sum(x), function() sum(p)), "<= 1.05")
for (case in list(list(what = "NaN", values = c(runif(1e4), NaN)),
                  list(what = "a zero", values = c(-runif(1e4), 0)))) {
  special <- rt_array("Float64", 1e7, case$values)
  xs <- tarvex(special)
  ps <- rt_read(special)
  report(sprintf("max() whose answer is %s, view / plain", case$what),
         ratio(function() max(xs), function() max(ps)), if (rt_is_julia()) "<= 1.3" else "-")
  release(xs)
}
release(x)
rm(ps, special)

section("Vectorized work on 10^7 values (a 10^6 x 10 matrix), view / plain")
ref <- rt_array("Float64", c(1e6, 10), runif(1e4))
x <- tarvex(ref)
p <- rt_read(ref)
dim(p) <- dim(x)
ops <- list(
  "x * 2" = function(v) v * 2,
  "colSums(x)" = function(v) colSums(v),
  "mean(x)" = function(v) mean(v),
  "sum(x, na.rm = TRUE)" = function(v) sum(v, na.rm = TRUE),
  "crossprod(x)" = function(v) crossprod(v)
)
for (op in names(ops)) {
  f <- ops[[op]]
  report(op, ratio(function() f(x), function() f(p), fresh = TRUE), "<= 1.05")
}

section("Element access on 10^6 values")
ref <- rt_array("Float64", 1e6, runif(1e4))
x <- tarvex(ref)
p <- rt_read(ref)
w <- .Internal(wrap_meta(p, 0L, 0L))        # R's own wrapper ALTREP class
loop <- compiler::cmpfun(function(v) {
  s <- 0
  for (i in seq_along(v)) s <- s + v[i]
  s
})
report("element loop, view / R's wrapper class", ratio(function() loop(x), function() loop(w)),
       "<= 1.05")
report("element loop, view / plain", ratio(function() loop(x), function() loop(p)), "<= 1.25")
report("element loop, R's wrapper class / plain (R's own floor)",
       ratio(function() loop(w), function() loop(p)))
idx <- sample.int(1e6)
report("gather x[idx], contiguous view / plain", ratio(function() x[idx], function() p[idx]),
       "<= 1.05")
parent <- rt_array("Float64", 2e6, runif(1e4))
strided <- tarvex(rt_view(parent, seq(1, 2e6, 2)))
pstr <- rt_read(rt_view(parent, seq(1, 2e6, 2)))
# The strided view's elements lie twice as far apart as the plain copy's:
# its floor is the same gather over the same memory, by a C loop.
whole <- tarvex(parent)
report("gather x[idx], strided view / a C loop over the same memory",
       ratio(function() strided[idx], function() .Call("floor_gather_stride2", whole, idx)),
       "<= 1.1")
# R's own x[idx] over the same memory with the same access pattern pays
# for its subscript checks and result on top of that loop.
pwhole <- rt_read(parent)
idx2 <- 2L * idx - 1L
report("gather: R's own x[idx] over the same memory / the C loop (R's own floor)",
       ratio(function() pwhole[idx2], function() .Call("floor_gather_stride2", whole, idx)))
report("gather x[idx], strided view / R's own x[idx] over the same memory",
       ratio(function() strided[idx], function() pwhole[idx2]), "<= 1.0")
release(whole)
report("gather x[idx], strided view / plain",
       ratio(function() strided[idx], function() pstr[idx]))
i64 <- tarvex(rt_array("Int64", 1e6, 1:1e4))
p64 <- rt_read(rt_array("Int64", 1e6, 1:1e4))
report("gather x[idx], converted (Int64) view / plain",
       ratio(function() i64[idx], function() p64[idx]), "<= 1.1")
rm(strided, pstr, parent, pwhole, idx2, i64, p64)
# Writing 10^6 random positions: tarvex_set() on a writeable view against
# R's own assignment into a plain vector that nothing else refers to (the
# global q, which q[idx] <<- v changes in place).
wref <- rt_array("Float64", 1e6, 0)
xw <- tarvex(wref, writeable = TRUE)
q <- rt_read(wref)
v <- runif(1e6)
report("tarvex_set(x, idx, v) / plain x[idx] <- v, 10^6 random",
       ratio(function() tarvex_set(xw, idx, v), function() q[idx] <<- v), "<= 1.2")

if (!rt_is_julia()) {
  section("Calls: tarvex() against the bare routine")
  create <- getFromNamespace("C_tarvex_create", "tarvex")
  unpin <- getFromNamespace("C_tarvex_release", "tarvex")
  bare <- function(x, writeable = FALSE, names = NULL, dimnames = NULL,
                   int64 = c("double", "integer64")) .Call(create, x, writeable, names, dimnames)
  report("create+release through tarvex() / through the routine",
         ratio(function() .Call(unpin, tarvex(tiny)),
               function() .Call(unpin, .Call(create, tiny, FALSE, NULL, NULL))), "<= 1.5")
  report("create+release through a closure that only calls the routine / the routine",
         ratio(function() .Call(unpin, bare(tiny)),
               function() .Call(unpin, .Call(create, tiny, FALSE, NULL, NULL))))
  # The same closure with only the first two of tarvex()'s arguments.
  bare2 <- function(x, writeable = FALSE) .Call(create, x, writeable, NULL, NULL)
  report("create+release through a closure of x and writeable only / the routine",
         ratio(function() .Call(unpin, bare2(tiny)),
               function() .Call(unpin, .Call(create, tiny, FALSE, NULL, NULL))))
  # Instructions, counted by callgrind (the same for every run): a script
  # that makes 20,000 views each way, less one that makes none.
  if (nzchar(Sys.which("valgrind"))) {
    script <- file.path(work, "create.R")
    writeLines(c(
      sprintf(".libPaths(c('%s', .libPaths()))", lib),
      sprintf("Sys.setenv(TARVEX_TEST_SRC = '%s', TARVEX_TEST_BUILD = '%s')",
              Sys.getenv("TARVEX_TEST_SRC"), Sys.getenv("TARVEX_TEST_BUILD")),
      "source(file.path(Sys.getenv('TARVEX_TEST_SRC'), 'runtime', 'runtime.R'))",
      "rt_start(); library(tarvex); tarvex_setup(); tarvex_set_gc_threshold(Inf)",
      "tiny <- rt_array('Float64', 1, 1)",
      "create <- getFromNamespace('C_tarvex_create', 'tarvex')",
      "unpin <- getFromNamespace('C_tarvex_release', 'tarvex')",
      "way <- Sys.getenv('TARVEX_BENCH_WAY')",
      "bare <- function(x, writeable = FALSE, names = NULL, dimnames = NULL, int64 = c('double', 'integer64')) .Call(create, x, writeable, names, dimnames)",
      "bare2 <- function(x, writeable = FALSE) .Call(create, x, writeable, NULL, NULL)",
      "f <- compiler::cmpfun(function(n) if (way == 'tarvex') for (k in seq_len(n)) .Call(unpin, tarvex(tiny)) else if (way == 'closure') for (k in seq_len(n)) .Call(unpin, bare(tiny)) else if (way == 'closure2') for (k in seq_len(n)) .Call(unpin, bare2(tiny)) else if (way == 'routine') for (k in seq_len(n)) .Call(unpin, .Call(create, tiny, FALSE, NULL, NULL)))",
      "f(10); f(20000)"), script)
    instructions <- function(way) {
      out <- file.path(work, paste0("callgrind.", way))
      system2(file.path(R.home("bin"), "R"),
              c("-d", shQuote(paste("valgrind --tool=callgrind --callgrind-out-file=", out, sep = "")),
                "--vanilla", "--no-echo", "-f", script),
              env = paste0("TARVEX_BENCH_WAY=", way), stdout = FALSE, stderr = FALSE)
      as.numeric(sub("summary: ", "", grep("^summary", readLines(out), value = TRUE)))
    }
    none <- instructions("none")
    by_tarvex <- instructions("tarvex") - none
    by_closure <- instructions("closure") - none
    by_closure2 <- instructions("closure2") - none
    by_routine <- instructions("routine") - none
    report("create+release through tarvex() / the routine, instructions (callgrind)",
           list(min = by_tarvex / by_routine, median = by_tarvex / by_routine, reps = 1), "<= 1.45")
    report("create+release through the closure / the routine, instructions (callgrind)",
           list(min = by_closure / by_routine, median = by_closure / by_routine, reps = 1))
    report("create+release through the closure of x and writeable / the routine, instructions",
           list(min = by_closure2 / by_routine, median = by_closure2 / by_routine, reps = 1))
    note("instructions per create+release: routine, closure of two, closure, tarvex()",
         paste(round(c(by_routine, by_closure2, by_closure, by_tarvex) / 20010), collapse = ", "))
  }

  section("Many live views")
  # A full collection with n live views against n live small plain vectors
  # and against R's own floor: n external pointers with C finalizers (each
  # view needs one), made in a tight C loop by the bench's own library.
  # Each repetition makes each set anew, and times three collections.
  old <- tarvex_set_gc_threshold(Inf)
  gc_with <- function(make) {
    live <- make()
    t <- median(replicate(3, system.time(gc())[["elapsed"]]))
    if (is.list(live) && length(live) && is_tarvex(live[[1]])) for (v in live) release(v)
    rm(live)
    invisible(gc())
    t
  }
  for (n in c(1e4, 1e5, 3e5)) {
    make_views <- function() lapply(seq_len(n), function(i) tarvex(tiny))
    make_floor <- function() .Call("floor_make", n)
    make_plain <- function() lapply(seq_len(n), function(i) c(i, 1))
    t <- vapply(1:11, function(k) c(gc_with(make_views), gc_with(make_floor), gc_with(make_plain)),
                c(0, 0, 0))
    by <- function(r) list(min = min(r), median = median(r), reps = 11)
    report(sprintf("full gc with %g live views / %g external pointers with C finalizers", n, n),
           by(t[1, ] / t[2, ]), if (n == 3e5) "<= 1.3" else "-")
    report(sprintf("full gc with %g live views / %g small plain vectors", n, n),
           by(t[1, ] / t[3, ]), if (n == 3e5) "<= 2.6" else "-")
  }
  # create+release with 300,000 live views against with 10,000: each
  # repetition times 20,000 calls with both, in turns, the 290,000 more
  # made anew each time. R's floor beside it: the same for an external
  # pointer with a C finalizer, since each collection walks every object
  # that has one.
  growth <- function(make, churn, drop = function(live) NULL) {
    few <- make(1e4)
    with_more <- function() {
      more <- make(2.9e5)
      t <- per_call(churn, 20000)
      drop(more)
      t
    }
    t <- vapply(1:11, function(k) {
      if (k %% 2) c(with_more(), per_call(churn, 20000))
      else rev(c(per_call(churn, 20000), with_more()))
    }, c(0, 0))
    drop(few)
    note("  with 300,000 / with 10,000 live, us per call",
         sprintf("min %.1f / %.1f, median %.1f / %.1f", min(t[1, ]) * 1e6, min(t[2, ]) * 1e6,
                 median(t[1, ]) * 1e6, median(t[2, ]) * 1e6))
    r <- t[1, ] / t[2, ]
    list(min = min(r), median = median(r), reps = 11)
  }
  release_all <- function(live) for (v in live) release(v)
  report("create+release with 300,000 / with 10,000 live views",
         growth(function(n) lapply(seq_len(n), function(i) tarvex(tiny)),
                function() release(tarvex(tiny)), release_all), "<= 1.5")
  report("the same for an external pointer with a C finalizer (R's floor)",
         growth(function(n) .Call("floor_make", n), function() .Call("floor_make", 1)))
  tarvex_set_gc_threshold(old)

  section("Memory per live view")
  # Twice: objects with finalizers outlive the collection that finds them.
  heap <- function() {
    gc()
    g <- gc()
    g["Ncells", "used"] * 56 + g["Vcells", "used"] * 8
  }
  old <- tarvex_set_gc_threshold(Inf)
  # Warm-up: pools, tables and R's pages grown for 20,000 live views.
  for (v in lapply(1:20000, function(i) tarvex(tiny))) release(v)
  invisible(gc())
  # C memory: what the C heap gained while they were made, with no
  # collection in between (which could give R's free pages back to it);
  # the same for external pointers with C finalizers, which have no C
  # memory of their own, shows what R's pages add.
  gained <- function(make) {
    before <- heap()
    c_before <- .Call("floor_malloc_used")
    live <- make()
    c <- .Call("floor_malloc_used") - c_before
    r <- heap() - before
    if (is_tarvex(live[[1]])) for (v in live) release(v)
    rm(live)
    c(r = r, c = c) / 10000
  }
  spread <- function(x) sprintf("min %.0f, median %.0f (%d reps)", min(x), median(x), length(x))
  per_pointer <- replicate(5, gained(function() .Call("floor_make", 10000)))
  for (n in c(1, 1e6)) {
    ref <- rt_array("Float64", n, 1)
    per_view <- replicate(5, gained(function() {
      views <- vector("list", 10000)
      for (i in seq_along(views)) views[[i]] <- tarvex(ref)
      views
    }))
    note(sprintf("R heap bytes per live view of %g bytes (goal <= 600)", 8 * n), spread(per_view["r", ]))
    note(sprintf("C heap bytes per live view of %g bytes (tarvex and the runtime)", 8 * n),
         spread(per_view["c", ]))
  }
  note("C heap bytes per external pointer with a C finalizer (R's pages)", spread(per_pointer["c", ]))
  tarvex_set_gc_threshold(old)

  section("Materializing, and other element types")
  u32 <- rt_array("UInt32", 1e7, 1:1e4)
  ints <- rep_len(1:1e4, 1e7)
  report("materializing 10^7 UInt32 / as.double() of 10^7 integers",
         ratio(function() r_dataptr(tarvex(u32)), function() as.double(ints), fresh = TRUE),
         "<= 1.3")
  rm(u32, ints)
  for (type in c("Float32", "Int64", "ComplexF64", "UInt8", "Bool", "Int16")) {
    large <- rt_array(type, 1e7)
    single <- rt_array(type, 1)
    report(sprintf("create+release, 10^7 / 1 element, %s", type),
           ratio(function() release(tarvex(large)), function() release(tarvex(single))), "<= 1.1")
  }
  rm(large)
}

section("Julia tables in R: 10 columns of 10^7 rows")
# Four Float64 columns, three Int64, three Union{Missing, Float64} with a
# missing value in every tenth row.
table_cols <- c(
  lapply(1:4, function(k) rt_array("Float64", 1e7, runif(1e4))),
  lapply(1:3, function(k) rt_array("Int64", 1e7, 1:1e4)),
  lapply(1:3, function(k) rt_array("Union{Missing, Float64}", 1e7, c(runif(9), NA))))
names(table_cols) <- c(paste0("f", 1:4), paste0("i", 1:3), paste0("m", 1:3))
table <- rt_table(table_cols)
rm(table_cols)
report("copying every column into R / tarvex_frame() (+ release)",
       ratio(function() lapply(tarvex_frame(table), function(col) col[]),
             function() release(tarvex_frame(table)), reps = 5,
             fresh = TRUE, same_n = FALSE),
       ">= 20000")
df <- tarvex_frame(table)
floats <- c("f1", "f2", "f3", "f4")
plain_floats <- as.data.frame(lapply(df[floats], function(col) col[]))
report("colMeans() of the Float64 columns, views / plain",
       ratio(function() colMeans(df[floats]), function() colMeans(plain_floats), fresh = TRUE),
       "<= 1.1")
# R 4.2's colMeans of a data frame asks each column's data pointer once per
# element (unlist): the ALTREP dispatch R's own wrapper class pays too.
wrapped_floats <- as.data.frame(lapply(plain_floats, function(col) .Internal(wrap_meta(col, 0L, 0L))))
report("colMeans() of the Float64 columns, R's wrapper class / plain (R's own floor)",
       ratio(function() colMeans(wrapped_floats), function() colMeans(plain_floats), fresh = TRUE))
report("colMeans() of the Float64 columns, views / R's wrapper class",
       ratio(function() colMeans(df[floats]), function() colMeans(wrapped_floats), fresh = TRUE),
       "<= 1.05")
rm(plain_floats, wrapped_floats)
# Converted columns once materialized (the first colMeans() gives each its
# private copy): Int64, and Float32 with a missing value in every tenth row.
conv <- tarvex_frame(rt_table(list(
  k1 = rt_array("Int64", 1e6, 1:1e4), k2 = rt_array("Int64", 1e6, 1:1e4),
  g1 = rt_array("Union{Missing, Float32}", 1e6, c(runif(9), NA)),
  g2 = rt_array("Union{Missing, Float32}", 1e6, c(runif(9), NA)))))
invisible(colMeans(conv))
wrapped_conv <- as.data.frame(lapply(conv, function(col) .Internal(wrap_meta(col[], 0L, 0L))))
for (case in list(list(what = "Int64", cols = c("k1", "k2")),
                  list(what = "Float32 with missing values", cols = c("g1", "g2")))) {
  report(sprintf("colMeans() of materialized %s columns, views / R's wrapper class", case$what),
         ratio(function() colMeans(conv[case$cols]), function() colMeans(wrapped_conv[case$cols])),
         "<= 1.05")
}
release(conv)
rm(conv, wrapped_conv)
m <- df$m1
pm <- m[]
idx <- sample.int(1e7, 1e6)
report("gather x[idx], missing-value view / plain with NAs",
       ratio(function() m[idx], function() pm[idx]), "<= 1.3")
report("sum(x, na.rm = TRUE), missing-value view / plain with NAs",
       ratio(function() sum(m, na.rm = TRUE), function() sum(pm, na.rm = TRUE)), "<= 1.3")
release(df)
rm(df, m, pm, table)

section("Julia strings in R")
# 10^6 distinct strings: at 10^7 R's own collector makes both sides
# bimodal (whichever side runs while R grows its heap pays twice).
n_strings <- 1e6
strings <- rt_numbered_strings(n_strings)
strings_at <- rt_element_address(strings)
# Both sides make every string anew: per_call() collects first, so that
# neither finds the other's strings in R's cache.
report("reading every string once, view / Rf_mkCharLenCE loop (R's floor)",
       ratio(function() .Call("floor_read_strings", tarvex(strings)),
             function() .Call("floor_julia_strings", strings_at, n_strings), reps = 11),
       "<= 1.5")
rm(strings)
# A table of 10^7 distinct strings and 10^7 doubles: copying both into R
# makes every string, the frame none.
string_table <- rt_table(list(s = rt_numbered_strings(1e7), x = rt_array("Float64", 1e7, 1)))
report("copying a String and a Float64 column, 10^7 rows / tarvex_frame() (+ release)",
       ratio(function() lapply(tarvex_frame(string_table), function(col) col[]),
             function() release(tarvex_frame(string_table)), reps = 5, fresh = TRUE, same_n = FALSE),
       ">= 10000")
rm(string_table)

if (rt_is_julia()) {
  section("A Julia table of every kind of column: 10^7 rows")
  # Float64, Int64, Union{Missing, Float64} (a missing value in every tenth
  # row), String (10^7 distinct strings), Date, DateTime, BitVector and a
  # categorical column (DataAPI's refarray/refpool protocol, as
  # CategoricalArrays and PooledArrays give it).
  bridge_eval(c(
    "isdefined(Main, :DataAPI) || @eval module DataAPI",
    "  refarray(A::AbstractArray) = A; refpool(A::AbstractArray) = nothing",
    "end",
    "isdefined(Main, :BenchPools) || @eval module BenchPools",
    "  import ..DataAPI",
    "  struct Pooled <: AbstractVector{String}; refs::Vector{UInt32}; pool::Vector{String}; end",
    "  Base.size(p::Pooled) = size(p.refs)",
    "  Base.getindex(p::Pooled, i::Int) = p.pool[p.refs[i]]",
    "  DataAPI.refarray(p::Pooled) = p.refs",
    "  DataAPI.refpool(p::Pooled) = p.pool",
    "end"))
  kinds <- bridge_ref(paste(
    "let n = 10^7; import Dates;",
    "(f = rand(n), i = collect(1:n), m = [i % 10 == 0 ? missing : Float64(i) for i in 1:n],",
    "s = string.(1:n), d = [Dates.Date(2000) + Dates.Day(i % 9000) for i in 1:n],",
    "t = [Dates.DateTime(2020) + Dates.Millisecond(i) for i in 1:n], b = rand(n) .> 0.5,",
    "g = BenchPools.Pooled(rand(UInt32(1):UInt32(4), n), [\"a\", \"b\", \"c\", \"d\"])) end"))
  note("kinds of its columns", paste(tarvex_info(tarvex_frame(kinds))$kind, collapse = ", "))
  report("copying every column into R / tarvex_frame() (+ release), every kind",
         ratio(function() lapply(tarvex_frame(kinds), function(col) col[]),
               function() release(tarvex_frame(kinds)), reps = 5,
               fresh = TRUE, same_n = FALSE),
         ">= 10000")
  bridge_eval("nothing")
  rm(kinds)
}

section("R vectors shared with Julia")
share_big <- rep(1.5, 1e8)                          # 800 MB
share_tiny <- c(1.5, 2.5)
# Each share's handle is dropped at once; R's and Julia's collections end
# the shares between the repetitions.
report("share 800 MB / share 16 B",
       ratio(function() tarvex_share(share_big), function() tarvex_share(share_tiny)), "<= 1.1")
report("copy of 800 MB into Julia / share of it",
       ratio(function() rt_array("Float64", 1e8, share_big), function() tarvex_share(share_big),
             reps = 5, fresh = TRUE, same_n = FALSE), ">= 10000")

cat("\nSummary (", format(Sys.Date()), ", ", R.version.string, ", ", rt_label(), ")\n", sep = "")
summary <- do.call(rbind, rows)
options(width = 250)
print(summary, row.names = FALSE, right = FALSE)
write.csv(summary, file.path(work, "bench.csv"), row.names = FALSE)

# The README's picture, from the real Julia where there is one.
source("bench/figure.R")
if (julia_only) copy_vs_view_figure()

# The real Julia's rows, from a process of their own.
if (!julia_only) {
  path <- tryCatch(system2("sh", "tools/julia.sh", stdout = TRUE, stderr = FALSE),
                   warning = function(w) character())
  if (length(path) == 1 && nzchar(path)) {
    cat("\n== A real Julia, in a second R process\n")
    system2(file.path(R.home("bin"), "Rscript"), c("bench/bench.R", "julia"),
            env = paste0("R_LD_LIBRARY_PATH=", path))
  } else {
    cat("\nNo real Julia here (sh tools/julia.sh installs one): its rows are left out.\n")
    copy_vs_view_figure()
  }
}
