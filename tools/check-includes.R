# Calls go one way: checks every #include "..." under src/ against the file
# table in src/README.md. A file may include its own unit's header and the
# files of the rows above its own, never those below; the table's "uses"
# column must name exactly the units a row's files include (rapi.h, which
# every header includes, aside). Every file under src/ must have its row.
# Run from the package's top directory: Rscript tools/check-includes.R
# Prints what is wrong and exits non-zero, or prints one line and exits 0.
table_file <- file.path("src", "README.md")
lines <- readLines(table_file, warn = FALSE)
start <- grep("^\\| *file *\\| *concern *\\| *uses *\\|", lines)
if (length(start) != 1L) stop("no file table (| file | concern | uses |) in ", table_file)
rows <- character()
for (line in lines[-seq_len(start + 1L)]) {
  if (!startsWith(line, "|")) break
  rows <- c(rows, line)
}
cells <- lapply(strsplit(rows, "|", fixed = TRUE), function(x) trimws(x[-1L]))
split_list <- function(s) {
  s <- gsub("`", "", s)
  if (s %in% c("", "-", "\u2014")) return(character())
  trimws(strsplit(s, ",", fixed = TRUE)[[1L]])
}
unit_files <- lapply(cells, function(x) split_list(x[1L]))
units <- vapply(unit_files, function(f) unique(sub("\\.(h|cpp)$", "", f))[1L], "")
uses <- lapply(cells, function(x) split_list(x[3L]))
rank <- setNames(rep(seq_along(units), lengths(unit_files)), unlist(unit_files))

problems <- character()
sources <- list.files("src", pattern = "\\.(h|cpp)$")
for (f in setdiff(sources, names(rank))) problems <- c(problems, sprintf("%s has no row in the file table", f))
for (f in setdiff(names(rank), sources)) problems <- c(problems, sprintf("the file table names %s, which is not in src/", f))

for (k in seq_along(units)) {
  included <- character()
  for (f in intersect(unit_files[[k]], sources)) {
    inc <- sub('^\\s*#\\s*include\\s*"([^"]+)".*$', "\\1",
               grep('^\\s*#\\s*include\\s*"', readLines(file.path("src", f), warn = FALSE), value = TRUE))
    for (i in inc) {
      if (is.na(rank[i])) {
        problems <- c(problems, sprintf("%s includes %s, which has no row in the file table", f, i))
      } else if (rank[i] > k) {
        problems <- c(problems, sprintf("%s (%s) includes %s (%s), further down the table: the wrong way",
                                        f, units[k], i, units[rank[i]]))
      } else if (rank[i] < k) {
        included <- c(included, units[rank[i]])
      }
    }
  }
  included <- setdiff(unique(included), "rapi")
  if (!setequal(included, uses[[k]])) {
    problems <- c(problems, sprintf("row %s: uses says {%s}, its files include {%s}", units[k],
                                    paste(sort(uses[[k]]), collapse = ", "),
                                    paste(sort(included), collapse = ", ")))
  }
}
if (length(problems)) {
  writeLines(problems)
  quit(status = 1)
}
cat(sprintf("includes go one way: %d files, %d units, in the order of %s\n",
            length(sources), length(units), table_file))
