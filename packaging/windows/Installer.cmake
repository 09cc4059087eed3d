# Windows installer (filled in below)
