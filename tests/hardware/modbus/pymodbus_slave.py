#!/usr/bin/python3
"""Modbus slave peer on pymodbus: pymodbus_slave.py (--tcp PORT | --rtu DEVICE) [--regs JSON].

JSON maps a table ("1" coils, "2" discrete inputs, "3" holding, "4" input registers) to
{"<address>": value}. Every write a master makes is printed as "write <table> <address>
<value> ..." and "ready" once the server is being started."""
import argparse
import json
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 1000


class Recording(ModbusSequentialDataBlock):
    def __init__(self, table, values):
        super().__init__(0, values)
        self.table = table

    def setValues(self, address, values):
        super().setValues(address, values)
        if not isinstance(values, list):
            values = [values]
        print("write", self.table, address, " ".join(str(int(v)) for v in values), flush=True)


def block(table, initial):
    values = [0] * SIZE
    for address, value in initial.get(str(table), {}).items():
        values[int(address)] = int(value)
    return Recording(table, values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--rtu")
    parser.add_argument("--regs", default="{}")
    args = parser.parse_args()
    initial = json.loads(args.regs)
    logging.disable(logging.CRITICAL)
    slave = ModbusSlaveContext(co=block(1, initial), di=block(2, initial), hr=block(3, initial), ir=block(4, initial),
                               zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    print("ready", flush=True)
    if args.tcp:
        StartTcpServer(context=context, address=("127.0.0.1", args.tcp))
    else:
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=args.rtu, baudrate=9600, timeout=0.05)


if __name__ == "__main__":
    sys.exit(main())
