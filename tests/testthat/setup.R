message("jsoncons ", jsoncons_version())
