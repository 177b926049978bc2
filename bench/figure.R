# The README's picture: the time to get a Julia Float64 array into R, a
# copy against a view (tarvex() and its release), from 8 B to 800 MB, on
# the runtime this process runs (the real Julia where there is one), drawn
# into man/figures/copy-vs-view.png.
#
# bench/bench.R sources this and calls copy_vs_view_figure() with its own
# timer; on its own, from the repository root:
#   TARVEX_TEST_RUNTIME=julia R_LD_LIBRARY_PATH=$(sh tools/julia.sh) Rscript bench/figure.R

# Median seconds per call of f over reps repetitions, each timing enough
# calls for about 20 ms after a full collection.
figure_seconds <- function(f, reps, fresh) {
  if (exists("per_call", mode = "function") && exists("enough", mode = "function")) {
    n <- enough(f, fresh)
    return(median(vapply(seq_len(reps), function(k) per_call(f, n, fresh), 0)))
  }
  f()
  time <- function(n) {
    gc()
    start <- Sys.time()
    for (i in seq_len(n)) f()
    as.double(Sys.time() - start, units = "secs") / n
  }
  n <- 1
  while (n * time(n) < 0.02) n <- n * 4
  median(vapply(seq_len(reps), function(k) time(n), 0))
}

copy_vs_view_figure <- function(file = "man/figures/copy-vs-view.png", reps = 5) {
  lengths <- 10^(0:8)                                  # 8 B to 800 MB of Float64
  times <- vapply(lengths, function(n) {
    ref <- rt_array("Float64", n, 1.5)
    fresh <- n * 8 > 32e6                              # beyond glibc's heap: page in alike
    out <- c(copy = figure_seconds(function() rt_read(ref), reps, fresh),
             view = figure_seconds(function() tarvex_release(tarvex(ref)), reps, FALSE))
    rm(ref)
    gc()
    out
  }, c(copy = 0, view = 0))
  dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
  png(file, width = 720, height = 440, res = 96)
  on.exit(dev.off())
  par(mar = c(4.2, 4.8, 3.2, 1))
  bytes <- lengths * 8
  ylim <- range(times) * c(0.5, 2)
  plot(bytes, times["copy", ], log = "xy", type = "n", ylim = ylim, xaxt = "n", yaxt = "n",
       xlab = "size of the Julia array", ylab = "time to get it into R")
  ticks <- 10^(floor(log10(ylim[1])):ceiling(log10(ylim[2])))
  abline(h = ticks, col = "grey90")
  lines(bytes, times["copy", ], type = "b", pch = 19, col = "firebrick", lwd = 2)
  lines(bytes, times["view", ], type = "b", pch = 19, col = "steelblue", lwd = 2)
  labels <- c("8 B", "80 B", "800 B", "8 KB", "80 KB", "800 KB", "8 MB", "80 MB", "800 MB")
  axis(1, at = bytes, labels = labels, cex.axis = 0.85)
  tick_labels <- ifelse(ticks >= 1, paste(ticks, "s"), ifelse(ticks >= 1e-3,
    paste(ticks * 1e3, "ms"), ifelse(ticks >= 1e-6, paste(ticks * 1e6, "\u00b5s"),
    paste(ticks * 1e9, "ns"))))
  axis(2, at = ticks, labels = tick_labels, las = 1, cex.axis = 0.85)
  legend("topleft", c("copy into R (one call into Julia that reads the array out)",
                      "view: tarvex() + tarvex_release()"),
         col = c("firebrick", "steelblue"), lwd = 2, pch = 19, bty = "n")
  title(sprintf("A Float64 array into R: copy against view (%s, %s, R %s)", rt_label(),
                format(Sys.Date()), getRversion()), cex.main = 0.95)
  cat("drew", file, "\n")
  print(signif(times, 3))
  invisible(times)
}

if (sys.nframe() == 0L) {
  source("tools/setup.R")
  copy_vs_view_figure()
}
