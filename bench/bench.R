# Benchmark: views against plain R vectors on the stand-in Julia runtime,
# every figure a ratio of two timings taken side by side in this run.
# Run from the repository root: Rscript bench/bench.R
source("tools/setup.R")
release <- tarvex_release

# Median seconds of one run of f over reps runs, after a warm-up run.
timed <- function(f, reps = 5) {
  f()
  median(vapply(seq_len(reps), function(i) system.time(f(), gcFirst = FALSE)[["elapsed"]], 0))
}
# Median seconds of a and of b, run in turns so that both see the same
# machine.
compare <- function(a, b, reps = 9) {
  a(); b()
  t <- vapply(seq_len(reps), function(i) c(system.time(a())[["elapsed"]],
                                            system.time(b())[["elapsed"]]), c(0, 0))
  apply(t, 1, median)
}
# Seconds per call of f, from enough calls to last about 0.2 s.
per_call <- function(f) {
  n <- 1
  repeat {
    t <- system.time(for (i in seq_len(n)) f(), gcFirst = FALSE)[["elapsed"]]
    if (t >= 0.2) return(t / n)
    n <- n * 4
  }
}
rows <- list()
report <- function(what, a, b, goal) {
  ratio <- a / b
  rows[[length(rows) + 1]] <<- data.frame(what = what, ratio = signif(ratio, 3), goal = goal)
  cat(sprintf("%-55s %10.3g   (goal %s)\n", what, ratio, goal))
}

cat("\n== Creation and copying\n")
big <- standin_array("Float64", 1e8, 1)        # 800 MB
tiny <- standin_array("Float64", 1, 1)         # 8 B
create_big <- per_call(function() release(tarvex(big)))
create_tiny <- per_call(function() release(tarvex(tiny)))
report("view create+release, 800 MB / 8 B", create_big, create_tiny, "<= 1.1")
copy_big <- timed(function() standin_read(big), 3)
report("copy of 800 MB into R / view of it", copy_big, create_big, ">= 10000")
# The smallest array whose copy costs more than a view.
for (n in 2^(0:27)) {
  small <- standin_array("Float64", n, 1)
  if (per_call(function() standin_read(small)) > per_call(function() release(tarvex(small)))) break
}
cat(sprintf("a view is cheaper than a copy from %g elements (%g bytes) on\n", n, 8 * n))
rm(small)

cat("\n== Reductions: max() in Julia, sum() in R over Julia's memory\n")
x <- tarvex(big)
p <- standin_read(big)
t <- compare(function() max(x), function() max(p), reps = 5)
report("max() of 10^8 values, view (Julia) / plain (R)", t[1], t[2], "-")
t <- compare(function() sum(x), function() sum(p), reps = 5)
report("sum() of 10^8 values, view / plain (both R)", t[1], t[2], "<= 1.05")
rm(p)
release(x)
one <- tarvex(tiny)
report("one max() of 1 value, view (Julia) / plain (R)",
       per_call(function() max(one)), per_call(function() max(1)), "-")

cat("\n== Vectorized work on 10^7 values (a 10^6 x 10 matrix)\n")
ref <- standin_array("Float64", c(1e6, 10), runif(1e4))
x <- tarvex(ref)
p <- standin_read(ref)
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
  t <- compare(function() f(x), function() f(p))
  report(paste0(op, ", view / plain"), t[1], t[2], "<= 1.05")
}

cat("\n== Element access on 10^6 values\n")
ref <- standin_array("Float64", 1e6, runif(1e4))
x <- tarvex(ref)
p <- standin_read(ref)
w <- .Internal(wrap_meta(p, 0L, 0L))        # R's own wrapper ALTREP class
idx <- sample.int(1e6)
t <- compare(function() x[idx], function() p[idx])
report("random gather x[idx], view / plain", t[1], t[2], "<= 1.1")
loop <- compiler::cmpfun(function(v) {
  s <- 0
  for (i in seq_along(v)) s <- s + v[i]
  s
})
t <- compare(function() loop(x), function() loop(p))
report("element loop, view / plain", t[1], t[2], "-")
t <- compare(function() loop(x), function() loop(w))
report("element loop, view / R's wrapper class", t[1], t[2], "<= 1.1")

# Writing 10^6 random positions: tarvex_set() on a writeable view against
# R's own assignment into a plain vector that nothing else refers to.
wref <- standin_array("Float64", 1e6, 0)
xw <- tarvex(wref, writeable = TRUE)
q <- standin_read(wref)
v <- runif(1e6)
tarvex_set(xw, idx, v); q[idx] <- v
# At top level, so that q[idx] <- v changes the global q in place.
t <- matrix(0, 2, 9)
for (r in 1:9) {
  t[1, r] <- system.time(for (k in 1:20) tarvex_set(xw, idx, v))[["elapsed"]]
  t[2, r] <- system.time(for (k in 1:20) q[idx] <- v)[["elapsed"]]
}
report("tarvex_set(x, idx, v) / plain x[idx] <- v, 10^6 random",
       median(t[1, ]), median(t[2, ]), "<= 1.2")

cat("\n== Other element types and layouts\n")
# Gathers on a converted (Int64) view and on a strided (every other
# element) view, against the same gather on a plain vector.
i64 <- tarvex(standin_array("Int64", 1e6, 1:1e4))
p64 <- standin_read(standin_array("Int64", 1e6, 1:1e4))
t <- compare(function() for (k in 1:10) i64[idx], function() for (k in 1:10) p64[idx])
report("gather x[idx] of 10^6, Int64 view / plain", t[1], t[2], "<= 1.5")
parent <- standin_array("Float64", 2e6, runif(1e4))
strided <- tarvex(standin_view(parent, "Float64", 0, 1e6, 2))
pstr <- standin_read(standin_view(parent, "Float64", 0, 1e6, 2))
t <- compare(function() for (k in 1:10) strided[idx], function() for (k in 1:10) pstr[idx])
report("gather x[idx] of 10^6, strided view / plain", t[1], t[2], "<= 1.5")
rm(i64, p64, strided, pstr, parent)
# Materializing a converted view of 10^8 UInt32s (a fresh view each time,
# asked for its data pointer) against R's own as.double() of an integer
# vector of that length.
u32 <- standin_array("UInt32", 1e8, 1:1e4)
ints <- rep_len(1:1e4, 1e8)
t <- compare(function() { standin_dataptr(tarvex(u32)); NULL },
             function() { as.double(ints); NULL }, reps = 3)
report("materializing 10^8 UInt32 / as.double() of 10^8 integers", t[1], t[2], "<= 1.3")
rm(u32, ints)
invisible(gc())
for (type in c("Float32", "Int64", "ComplexF64", "UInt8", "Bool", "Int16")) {
  large <- standin_array(type, 1e7)
  single <- standin_array(type, 1)
  report(sprintf("create+release, 10^7 / 1 element, %s", type),
         per_call(function() release(tarvex(large))), per_call(function() release(tarvex(single))),
         "<= 1.1")
}
rm(large)
create <- getFromNamespace("C_tarvex_create", "tarvex")
report("create+release through tarvex() / through the routine",
       per_call(function() release(tarvex(tiny))),
       per_call(function() release(.Call(create, tiny, FALSE, NULL, NULL, FALSE))), "<= 1.5")

cat("\n== Many live views\n")
# A full collection, and a create+release, with n live views against n
# live small plain vectors.
old <- tarvex_set_gc_threshold(Inf)
for (n in c(1e4, 1e5, 3e5)) {
  views <- lapply(seq_len(n), function(i) tarvex(tiny))
  gc_views <- median(replicate(3, system.time(gc())[["elapsed"]]))
  churn <- per_call(function() release(tarvex(tiny)))
  for (v in views) release(v)
  rm(views)
  plain <- lapply(seq_len(n), function(i) c(i, 1))
  gc_plain <- median(replicate(3, system.time(gc())[["elapsed"]]))
  rm(plain)
  # R's own floor: each view needs a finalizer, and R walks every weak
  # reference at every collection.
  finalized <- lapply(seq_len(n), function(i) {
    e <- new.env()
    reg.finalizer(e, identity)
    e
  })
  gc_finalized <- median(replicate(3, system.time(gc())[["elapsed"]]))
  rm(finalized)
  invisible(gc())
  report(sprintf("full gc with %g live views / %g small plain vectors", n, n),
         gc_views, gc_plain, if (n == 3e5) "<= 3" else "-")
  report(sprintf("full gc with %g live views / %g objects with finalizers", n, n),
         gc_views, gc_finalized, "-")
  cat(sprintf("%-55s %10.1f us\n", sprintf("create+release with %g live views", n), churn * 1e6))
}
tarvex_set_gc_threshold(old)

cat("\n== R vectors shared with Julia\n")
share_big <- rep(1.5, 1e8)                          # 800 MB
share_tiny <- 1
# Each share's handle is dropped at once; R's and Julia's collections
# between the measurements end the shares.
settle <- function() { invisible(gc()); standin_julia_gc(); invisible(tarvex_gc_pressure()) }
t_big <- per_call(function() tarvex_share(share_big))
settle()
t_tiny <- per_call(function() tarvex_share(share_tiny))
settle()
report("share 800 MB / share 8 B", t_big, t_tiny, "<= 1.1")
copy_in <- timed(function() standin_array("Float64", 1e8, share_big), 3)
report("copy of 800 MB into Julia / share of it", copy_in, t_big, ">= 10000")
rm(share_big)
settle()

cat("\n== R heap per live view\n")
heap <- function() {
  g <- gc()
  g["Ncells", "used"] * 56 + g["Vcells", "used"] * 8
}
# 10,000 live views of 8 MB each pass the 10 GiB threshold, past which
# every creation forces a full collection: lift it while they live.
old <- tarvex_set_gc_threshold(2^62)
for (v in lapply(1:10000, function(i) tarvex(tiny))) release(v)   # warm-up
for (n in c(1, 1e6)) {
  ref <- standin_array("Float64", n, 1)
  before <- heap()
  views <- lapply(1:10000, function(i) tarvex(ref))
  per_view <- (heap() - before) / 10000
  cat(sprintf("%-55s %10.0f   (goal <= 600)\n",
              sprintf("R heap bytes per live view of %g bytes", 8 * n), per_view))
  for (v in views) release(v)
  rm(views)
}
tarvex_set_gc_threshold(old)

cat("\nSummary\n")
print(do.call(rbind, rows), row.names = FALSE)
