# The help pages' examples and the vignette's code, run on a real Julia,
# with JuliaCall's functions played by the test bridge. Where a line's
# comment says what it gives (TRUE, FALSE, a number, "an error"), that is
# checked too, and so is a comment that says it warns.

# JuliaCall's functions as the documents call them. A DataFrame is played
# by a NamedTuple of the same columns (DataFrames.jl is not installed).
juliacall_env <- function() {
  env <- new.env(parent = globalenv())
  arg <- function(a) {
    if (typeof(a) == "externalptr") bridge_deref(a) else if (is.numeric(a)) format(a) else deparse(a)
  }
  env$julia_setup <- function(...) invisible(rt_start())
  env$julia_eval <- function(code, need_return = c("R", "Julia")) {
    code <- gsub("DataFrame(", "(", code, fixed = TRUE)
    if (match.arg(need_return) == "Julia") return(bridge_ref(code))
    type.convert(bridge_eval(code), as.is = TRUE)
  }
  env$julia_command <- function(code) {
    if (!grepl("using DataFrames", code, fixed = TRUE)) bridge_eval(code)
    invisible()
  }
  env$julia_call <- function(f, ...) {
    type.convert(bridge_eval(sprintf("%s(%s)", f, paste(vapply(list(...), arg, ""),
                                                             collapse = ", "))), as.is = TRUE)
  }
  env
}

# What a line's comment says its value is: list(value), list(error = TRUE)
# or list(warning = TRUE); NULL when it says nothing checkable.
claimed <- function(line) {
  comment <- trimws(sub("^[^#]*#", "", line))
  if (!grepl("#", line, fixed = TRUE)) return(NULL)
  if (startsWith(comment, "an error")) return(list(error = TRUE))
  if (startsWith(comment, "warns")) return(list(warning = TRUE))
  literal <- regmatches(comment, regexpr("^(TRUE|FALSE|-?[0-9][0-9.e+]*)(?=$|[: ])", comment,
                                         perl = TRUE))
  if (length(literal) == 0) return(NULL)
  list(value = eval(str2lang(literal)))
}

# Runs the code, expression by expression, checking what comments claim.
run_document <- function(code, what) {
  code <- sub("JuliaCall::", "", code, fixed = TRUE)
  code <- code[!grepl("^\\s*library\\(JuliaCall\\)", code)]
  exprs <- parse(text = code, keep.source = TRUE)
  env <- juliacall_env()
  checked <- 0
  for (k in seq_along(exprs)) {
    lines <- as.integer(attr(exprs, "srcref")[[k]])[c(1, 3)]
    claim <- claimed(code[lines[2]])           # the comment on its last line
    info <- paste(what, code[lines[1]], sep = ": ")
    # a value kept here would be a second reference to what the line
    # assigns, and make R copy a view the next line writes into
    if (isTRUE(claim$error)) {
      expect_error(eval(exprs[[k]], env), info = info)
    } else if (isTRUE(claim$warning)) {
      expect_warning(eval(exprs[[k]], env), info = info)
    } else if (is.null(claim)) {
      eval(exprs[[k]], env)
    } else {
      expect_equal(eval(exprs[[k]], env), claim$value, info = info)
    }
    checked <- checked + !is.null(claim)
  }
  checked
}

test_that("every help page's example runs on a real Julia and gives what it says", {
  skip_unless_julia("the examples need a real Julia")
  bind_runtime()
  db <- tools::Rd_db("tarvex")
  checked <- 0
  for (page in names(db)) {
    out <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[page]], out, commentDontrun = FALSE)
    if (!file.exists(out)) next
    checked <- checked + run_document(readLines(out), page)
    bind_runtime()              # an example may unbind
  }
  expect_gte(checked, 4)        # the claims above were found and checked
})

test_that("the vignettes' code runs on a real Julia and gives what it says", {
  skip_unless_julia("the vignettes' code needs a real Julia")
  dir <- file.path(Sys.getenv("TARVEX_TEST_SRC"), "..", "vignettes")
  skip_if_not(dir.exists(dir), "the vignettes' sources are not beside the tests")
  claims <- c(tarvex.Rmd = 3, views.Rmd = 2)   # at least this many checked in each
  for (rmd in names(claims)) {
    bind_runtime()
    lines <- readLines(file.path(dir, rmd))
    starts <- grep("^```\\{r, eval = FALSE\\}", lines)
    ends <- grep("^```\\s*$", lines)
    code <- unlist(lapply(starts, function(s) lines[(s + 1):(min(ends[ends > s]) - 1)]))
    expect_gte(run_document(code, rmd), claims[[rmd]])
  }
  bind_runtime()
})
