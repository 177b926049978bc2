# The stand-in runtime mirrors TarvexSupport by hand (tests/standin/module*.c):
# its layout() answers and its functions against the module file tarvex
# installs, read as text; on a real Julia, that reading against the module
# loaded, so that the text the stand-in is held to is the module's own.

# The size in bytes of a Julia primitive type, from its name.
julia_type_size <- function(type) {
  if (type == "Bool") return(1)
  if (type == "String") return(8)     # an Array of String holds its Strings' addresses
  if (!grepl("^(U?Int|Float|ComplexF)[0-9]+$", type)) {
    stop("the module file uses a type of unknown size: ", type)
  }
  bits <- as.numeric(sub("^[A-Za-z]+", "", type))
  if (startsWith(type, "ComplexF")) bits / 4 else bits / 8
}

# What the module file declares, read as text: the structs of its
# `structs` table, each a named vector of its fields' types in order; its
# element types' codes (`eltype_table`); and its top-level functions of one
# argument, each with the argument's declared type ("Any" for none).
module_contract <- function(path = system.file("julia", "TarvexSupport.jl", package = "tarvex")) {
  lines <- readLines(path, warn = FALSE)
  body <- lines[(grep("^module TarvexSupport$", lines) + 1):(grep("^end # module", lines) - 1)]
  text <- paste(body, collapse = "\n")
  heads <- grep("^struct [A-Za-z]", body)
  fields <- lapply(heads, function(h) {
    block <- body[(h + 1):(h + match(TRUE, body[-seq_len(h)] == "end") - 1)]
    m <- regmatches(block, regexec("^ +([A-Za-z_][A-Za-z0-9_]*)::([A-Za-z0-9_]+)( *#.*)?$", block))
    m <- Filter(length, m)
    setNames(vapply(m, `[`, "", 3), vapply(m, `[`, "", 2))
  })
  names(fields) <- sub("^struct ([A-Za-z0-9_]+).*", "\\1", body[heads])
  table <- regmatches(text, regexpr("const structs = Dict\\{String, *DataType\\}\\([^)]*\\)", text))
  pairs <- regmatches(table, gregexpr("\"[A-Za-z0-9_]+\" *=> *[A-Za-z0-9_]+", table))[[1]]
  structs <- fields[sub(".*=> *", "", pairs)]
  names(structs) <- sub("^\"([A-Za-z0-9_]+)\".*", "\\1", pairs)
  el <- regmatches(text, regexpr("const eltype_table = \\[[^]]*\\]", text))
  el <- regmatches(el, gregexpr("\\(\"[A-Za-z0-9]+\", *[A-Za-z0-9]+, *[0-9]+\\)", el))[[1]]
  eltypes <- setNames(as.numeric(sub(".*, *([0-9]+)\\)$", "\\1", el)),
                      sub("^\\(\"([A-Za-z0-9]+)\".*", "\\1", el))
  defs <- regmatches(body, regexec(
    "^(function )?([A-Za-z_][A-Za-z0-9_!]*)\\(([^(),]*)\\)( where \\{[^}]*\\})?( = .*)?$", body))
  defs <- Filter(function(m) length(m) && (nzchar(m[2]) || nzchar(m[6])), defs)
  args <- vapply(defs, function(m) if (grepl("::", m[4])) sub(".*::", "", m[4]) else "Any", "")
  version <- regmatches(text, regexpr("const contract_version = [0-9]+", text))
  list(structs = structs, eltypes = eltypes, version = as.numeric(sub(".* = ", "", version)),
       functions = setNames(args, vapply(defs, `[`, "", 3)))
}

# What layout() must answer by the module file: the contract's version and
# 0, a struct's size and 0, a field's offset and size, an element type's
# code and size, and -1 and -1 for names it does not declare.
module_layout <- function(contract) {
  out <- list(contract = c(contract$version, 0))
  for (s in names(contract$structs)) {
    types <- contract$structs[[s]]
    sizes <- vapply(types, julia_type_size, 0)
    aligns <- sizes
    aligns[startsWith(types, "ComplexF")] <- aligns[startsWith(types, "ComplexF")] / 2
    offset <- 0
    for (f in names(types)) {
      offset <- ceiling(offset / aligns[[f]]) * aligns[[f]]
      out[[paste0(s, ".", f)]] <- c(offset, sizes[[f]])
      offset <- offset + sizes[[f]]
    }
    out[[s]] <- c(ceiling(offset / max(aligns)) * max(aligns), 0)
    out[[paste0(s, ".no_such_field")]] <- c(-1, -1)
  }
  for (e in names(contract$eltypes)) out[[e]] <- c(contract$eltypes[[e]], julia_type_size(e))
  # Julia's own String, as views of strings read it: the bytes 8 bytes
  # after its address, the length word at it; missing's address in the
  # slot of a missing element
  out[["String.data"]] <- c(8, 0)
  out[["String.missing"]] <- c(1, 0)
  for (unknown in setdiff(c("NoSuchCall", "Float16", "UInt64"), names(out))) out[[unknown]] <- c(-1, -1)
  out
}

test_that("the stand-in answers layout() and has the functions as the module file declares them", {
  contract <- module_contract()
  expected <- module_layout(contract)
  # the reading found the module's tables, whose names tarvex's bind asks for
  expect_true(all(c("contract", "PinCall", "PinCall.box", "LayoutCall.generation", "Float64") %in%
                  names(expected)))
  expect_length(contract$version, 1)

  # In a process of its own on either runtime: the stand-in bound by tarvex.
  standin <- in_fresh_r(function(names) {
    standin_load(standin_current())
    tarvex::tarvex_setup()
    list(resolved = standin_resolved(), functions = standin_functions(),
         layout = standin_layout(names))
  }, list(names(expected)))

  answers <- split(standin$layout, rep(names(expected), each = 2))[names(expected)]
  expect_identical(answers, expected)
  # tarvex resolves every function the stand-in defines, and no other
  expect_identical(sort(standin$resolved), sort(standin$functions))
  # each is a function of the module file; all but error_text (an
  # exception's text) take the one UInt64 R passes
  expect_identical(setdiff(standin$functions, names(contract$functions)), character())
  takes <- contract$functions[setdiff(standin$functions, "error_text")]
  expect_identical(unname(takes), rep("UInt64", length(takes)))
})

test_that("on a real Julia, the module loaded answers as its file reads", {
  skip_unless_julia("compares the reading of the module file with the module loaded")
  bind_runtime()
  contract <- module_contract()
  expected <- module_layout(contract)
  names_jl <- paste(julia_literal(names(expected)), collapse = ", ")
  live <- rt_eval(sprintf(paste(
    "let names = [%s], buf = Vector{UInt8}(join(names .* \"\\0\")),",
    "    answers = zeros(Int64, 2 * length(names)), T = Main.TarvexSupport.LayoutCall,",
    "    call = Ref(T(UInt64(UInt(pointer(buf))), length(names), UInt64(UInt(pointer(answers))), 0))",
    "  GC.@preserve buf answers call Main.TarvexSupport.layout(",
    "      UInt64(UInt(Base.unsafe_convert(Ptr{T}, call))))",
    "  join(answers, \" \")",
    "end", sep = "\n"), names_jl))
  live <- as.numeric(strsplit(live, " ")[[1]])
  expect_identical(split(live, rep(names(expected), each = 2))[names(expected)], expected)

  # every function the file defines at its top level with one UInt64 is one
  # the module loaded has a method of
  uint64 <- unique(names(contract$functions)[contract$functions == "UInt64"])
  expect_true(length(uint64) >= 10)
  has <- rt_eval(sprintf(
    "join([hasmethod(getfield(Main.TarvexSupport, Symbol(n)), Tuple{UInt64}) for n in [%s]], \" \")",
    paste(julia_literal(uint64), collapse = ", ")))
  expect_identical(strsplit(has, " ")[[1]], rep("true", length(uint64)))
})
