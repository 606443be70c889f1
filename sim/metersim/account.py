"""The meter's built-in secrets: the account of its FTP server and the
password of its Wizard mode. Everything that serves or uses them, the
simulator, its tests and the benchmark, takes them from here."""

METER_USER = "nios"
METER_PASSWORD = "kMarlox"
WIZARD_PASSWORD = "fernquill"
