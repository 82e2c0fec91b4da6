module quorvane.test/gotemplate

go 1.19
