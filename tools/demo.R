# A walk through tarvex on the stand-in Julia runtime that its tests use.
# Run from the repository root: Rscript tools/demo.R
source("tools/setup.R")
section <- function(title) cat("\n==", title, "\n")
mb <- function(bytes) sprintf("%.1f MB", bytes / 1e6)
pinned <- function() mb(tarvex_gc_pressure()$pinned_bytes)

section("A Julia array: 10,000 x 5,000 Float64 (400 MB), held by Julia")
ref <- standin_array("Float64", c(10000, 5000), c(1.5, 2.5, 3.5))
copy_time <- system.time(copy <- standin_read(ref))[["elapsed"]]
view_time <- system.time(for (i in 1:1000) tarvex_release(tarvex(ref)))[["elapsed"]] / 1000
cat(sprintf("copying it into R took %.3f s; making (and releasing) a view takes %.1f microseconds\n",
            copy_time, view_time * 1e6))
x <- tarvex(ref, writeable = TRUE)
rm(copy)
cat("the view:", class(x), dim(x), typeof(x), "\n")
str(tarvex_info(x))
cat("pinned in Julia:", pinned(), "\n")
.Internal(inspect(x))

section("Reading and writing in place")
cat("x[2, 3] =", x[2, 3], "\n")
x[2, 3] <- 42
cat("after x[2, 3] <- 42, Julia's element 20002 is", standin_read(ref)[20002], "\n")
standin_write(ref, 1, -1)
cat("after Julia writes -1 to element 1, R's x[1, 1] is", x[1, 1], "\n")
cat("colSums(x)[1:3] =", colSums(x)[1:3], "\n")

section("min and max run in Julia, by R's rules; sum is R's own")
calls <- standin_counts()[["pinned_maximum"]]
top <- max(x)
cat("max(x) =", top, "computed by TarvexSupport.pinned_maximum:",
    standin_counts()[["pinned_maximum"]] - calls, "call, no element read by R\n")
cat("min(x) =", min(x), " sum(x) =", sum(x), "(R over Julia's memory, no copy)\n")

section("A write that always reaches Julia")
invisible(head(x))              # x may now be shared: x[1, 1] <- 7 would copy
tarvex_set(x, cbind(1, 1), 7)
cat("after tarvex_set(x, cbind(1, 1), 7), Julia's element 1 is", standin_read(ref)[1], "\n")

section("A read-only view copies on write")
small <- standin_array("Int32", 4, 1:4)
r <- tarvex(small, names = c("a", "b", "c", "d"))
r2 <- r
r2["b"] <- 100L
cat("r2 =", r2, "(a plain copy); r =", r, "; Julia still holds", standin_read(small), "\n")

section("Release")
tarvex_release(x)
cat("pinned in Julia after release:", pinned(), "\n")
cat("reading it now: ", tryCatch(x[1], error = conditionMessage), "\n")
tarvex_release(r)
rm(x, r)
invisible(gc())
cat("pinned in Julia at the end:", pinned(), "\n")

section("Unbinding")
tarvex_shutdown()
cat("unbound\n")
