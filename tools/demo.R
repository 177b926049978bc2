# A walk through tarvex, on a real Julia when tools/julia.sh makes one
# available, otherwise on the stand-in Julia runtime the tests use (the
# first line of output says so, and why). Run from the repository root:
#   Rscript tools/demo.R
#   TARVEX_TEST_RUNTIME=standin Rscript tools/demo.R   # the stand-in, always
# A real Julia needs R_LD_LIBRARY_PATH set before R starts, so the demo
# runs itself again in a new R process with it.
runtime <- Sys.getenv("TARVEX_TEST_RUNTIME")
if (!nzchar(runtime)) {
  err <- tempfile()
  path <- suppressWarnings(system2("sh", "tools/julia.sh", stdout = TRUE, stderr = err))
  if (is.null(attr(path, "status")) && length(path) == 1L) {
    env <- c(TARVEX_TEST_RUNTIME = "julia", R_LD_LIBRARY_PATH = path)
    cmd <- file.path(R.home("bin"), "Rscript")
    status <- system2(cmd, "tools/demo.R", env = paste0(names(env), "=", shQuote(env)))
    quit(save = "no", status = status)
  }
  why <- grep("tools/julia.sh", readLines(err), value = TRUE, fixed = TRUE)
  why <- if (length(why)) sub("^tools/julia.sh: ", "", why[length(why)]) else "it failed"
  cat("This demo runs on the stand-in runtime of the tests, not a real Julia: ",
      "sh tools/julia.sh could not make Julia available (", why, ").\n", sep = "")
  Sys.setenv(TARVEX_TEST_RUNTIME = "standin")
} else if (runtime == "julia") {
  cat("This demo runs on a real Julia.\n")
} else {
  cat("This demo runs on the stand-in runtime of the tests, not a real Julia: ",
      "TARVEX_TEST_RUNTIME is \"", runtime, "\".\n", sep = "")
}
source("tools/setup.R")
section <- function(title) cat("\n==", title, "\n")
mb <- function(bytes) sprintf("%.1f MB", bytes / 1e6)
pinned <- function() mb(tarvex_gc_pressure()$pinned_bytes)

section("A Julia array: 10,000 x 5,000 Float64 (400 MB), held by Julia")
ref <- rt_array("Float64", c(10000, 5000), c(1.5, 2.5, 3.5))
copy_time <- system.time(copy <- rt_read(ref))[["elapsed"]]
tarvex_release(tarvex(ref))     # Julia compiles its side of a view on the first one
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
cat("after x[2, 3] <- 42, Julia's element 20002 is", rt_read(ref)[20002], "\n")
rt_write(ref, 1, -1)
cat("after Julia writes -1 to element 1, R's x[1, 1] is", x[1, 1], "\n")
cat("colSums(x)[1:3] =", colSums(x)[1:3], "\n")

section("min and max run in Julia, by R's rules; sum is R's own")
cat("max(x) =", max(x), "computed by TarvexSupport.pinned_maximum, in Julia\n")
cat("min(x) =", min(x), " sum(x) =", sum(x), "(R over Julia's memory, no copy)\n")

section("A write that always reaches Julia")
y <- x                          # x is now shared: x[1, 1] <- 7 would copy
tarvex_set(x, cbind(1, 1), 7)
cat("after tarvex_set(x, cbind(1, 1), 7), Julia's element 1 is", rt_read(ref)[1], "\n")

section("A read-only view copies on write")
small <- rt_array("Int32", 4, 1:4)
r <- tarvex(small, names = c("a", "b", "c", "d"))
r2 <- r
r2["b"] <- 100L
cat("r2 =", r2, "(a plain copy); r =", r, "; Julia still holds", rt_read(small), "\n")

section("A Julia table as a data frame")
tbl <- rt_table(list(id = rt_array("Int32", 5, 1:5),
                     score = rt_array("Union{Missing, Float64}", 5, c(1.5, NA, 3, 4.5, NA)),
                     name = rt_strings(c("a", "b", NA, "d", "e"))))
df <- tarvex_frame(tbl)
print(df)
print(tarvex_info(df))
cat("mean score, NA removed:", mean(df$score, na.rm = TRUE), "\n")
tarvex_release(df)

section("Release")
rm(y)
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
